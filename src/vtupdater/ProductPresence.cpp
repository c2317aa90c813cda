// Tells whether the product directory is still the one the update started with.
#include "vtupdater/ProductPresence.h"

#include "vtutil/Logging.h"

#include <sys/stat.h>

namespace vt { namespace updater {

ProductPresence::ProductPresence(const std::string& productDir): productDir(productDir)
{
    struct stat status = {};
    // A failed stat leaves inode at 0, which known() and check() read as no identity taken.
    if (::stat(productDir.c_str(), &status) == 0)
    {
        device = status.st_dev;
        inode = status.st_ino;
    }
}

bool ProductPresence::known() const
{
    return inode != 0;
}

bool ProductPresence::check()
{
    struct stat status = {};
    // Inode numbers repeat across file systems, so the device must match too: a bare mount point
    // left by an unmount is still a directory.
    const bool present = ::stat(productDir.c_str(), &status) == 0 && S_ISDIR(status.st_mode)
                         && (inode == 0 || (status.st_dev == device && status.st_ino == inode));
    if (!present && !gone)
    {
        poco_warning_f1(vt::util::getLogger(), "The product directory %s is gone; the update stops", productDir);
    }
    gone = gone || !present;
    return !gone;
}

void ProductPresence::lost()
{
    // check() warns only while this is false, so setting it here silences that warning.
    gone = true;
}

} }
