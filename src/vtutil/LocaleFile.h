#pragma once

#include <string>

namespace vt { namespace util {

/// The user's language as the game's Java launcher stores it: a
/// java.util.Locale written by Java's object serialisation. No instances.
class LocaleFile
{
public:
    LocaleFile() = delete;

    /// The language code ("en", "pt_BR") read from the file at path, or an
    /// empty text when it cannot be read. Never throws.
    static std::string readLocale(const std::string& path);
    /// The same for the file's bytes held in memory. Never throws.
    static std::string parse(const std::string& bytes);
};

} }
