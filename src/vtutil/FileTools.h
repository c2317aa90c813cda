#pragma once

#include <string>

namespace vt { namespace util {

/// Single-call work on one file or folder of the drive. No instances.
class FileTools
{
public:
    FileTools() = delete;

    /// The whole content, or an empty text when missing or unreadable. Never throws.
    static std::string readFile(const std::string& path);
    /// MD5 of the content as 32 lower-case hexadecimal digits, or an empty
    /// text when the file cannot be opened. Never throws.
    static std::string md5OfFile(const std::string& path);
    /// Starts "fatattr +h <absolute path>" without waiting. Never throws.
    static void makeHidden(const std::string& path);
};

} }
