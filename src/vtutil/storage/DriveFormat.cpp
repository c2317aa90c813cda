// Tells FAT drives from the others by the file system's magic number.
#include "vtutil/storage/DriveFormat.h"

#include <sys/vfs.h>

namespace vt { namespace util {

namespace {

/// The kernel's MSDOS_SUPER_MAGIC, shared by its vfat and msdos drivers.
const long FAT_MAGIC = 0x4d44;

}

bool DriveFormat::isFat(const std::string& path)
{
    struct statfs drive = {};
    // A drive that cannot be asked is taken as FAT: the careful side.
    if (::statfs(path.c_str(), &drive) != 0) return true;
    return static_cast<long>(drive.f_type) == FAT_MAGIC;
}

} }
