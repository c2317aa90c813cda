#pragma once

#include <string>

namespace vt { namespace util {

/// What kind of file system holds a path, where that changes how a cut's
/// leftovers may be handled. No instances; never throws.
class DriveFormat
{
public:
    DriveFormat() = delete;
    /// True on a FAT (vfat, msdos) file system: there, looking into a folder
    /// whose name a cut kept but whose content it lost turns the stick
    /// read-only, so such a folder must never be looked at.
    static bool isFat(const std::string& path);
};

} }
