#pragma once

#include <string>

namespace vt { namespace util {

/// What stands at a path, asked without following a final link unless said:
/// what the install and the clean-up of ".tmp" decide by. No instances;
/// never throw (a path that cannot be looked at holds nothing).
class PathKind
{
public:
    PathKind() = delete;
    /// Something, a dangling link included.
    static bool present(const std::string& path);
    /// A folder, not a link to one.
    static bool isFolder(const std::string& path);
    static bool isLink(const std::string& path);
    /// A file, or a link to one.
    static bool standsAsFile(const std::string& path);
    /// A regular file that holds bytes, and so space that a second name could share.
    static bool holdsBytes(const std::string& path);
    /// Two names of one regular file (a link made by link(2); two names a
    /// cut left sharing space on FAT are two files to the system).
    static bool sameFile(const std::string& a, const std::string& b);
    /// The file this process runs from.
    static bool isRunningProgram(const std::string& path);
};

} }
