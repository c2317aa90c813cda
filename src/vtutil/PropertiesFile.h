#pragma once

#include <Poco/Util/PropertyFileConfiguration.h>

#include <cstddef>
#include <string>

namespace vt { namespace util {

/// Loads property files by reading them whole and parsing them from memory:
/// the library's parser, given a stream that fails before its end (a folder,
/// a read error on a pulled drive), never returns. No instances.
class PropertiesFile
{
public:
    PropertiesFile() = delete;

    /// The largest file read; the program's property files are a few KiB.
    static constexpr std::size_t MAX_SIZE = 1024 * 1024;

    /// Adds the keys of the file at path to config. Throws
    /// Poco::FileNotFoundException when there is no such file, and another
    /// Poco::Exception whose message says why when it exists but cannot be
    /// read whole (a folder, a read error, larger than MAX_SIZE).
    static void load(Poco::Util::PropertyFileConfiguration& config, const std::string& path);

    /// The whole content of the file at path, at most maxSize bytes. Throws
    /// as load does.
    static std::string readWhole(const std::string& path, std::size_t maxSize = MAX_SIZE);
};

} }
