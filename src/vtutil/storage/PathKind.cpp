// What stands at a path: the lstat questions the install asks.
#include "vtutil/storage/PathKind.h"

#include <sys/stat.h>

namespace vt { namespace util {

// Answers yes-or-no questions about a path, each with a fresh lookup, so an answer can be out of
// date by the time the caller acts on it. A lookup that fails for whatever reason, a missing name
// or a folder that may not be searched, reads as no. Only the identity of the running program is
// kept between calls.
bool PathKind::present(const std::string& path)
{
    struct stat status = {};
    return ::lstat(path.c_str(), &status) == 0;
}

bool PathKind::isFolder(const std::string& path)
{
    struct stat status = {};
    return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool PathKind::isLink(const std::string& path)
{
    struct stat status = {};
    return ::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

bool PathKind::standsAsFile(const std::string& path)
{
    struct stat status = {};
    // stat follows links, so a dangling link is no file here although present() finds it. Only
    // folders are ruled out: a device or a socket passes too.
    return ::stat(path.c_str(), &status) == 0 && !S_ISDIR(status.st_mode);
}

bool PathKind::holdsBytes(const std::string& path)
{
    struct stat status = {};
    return ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0;
}

bool PathKind::sameFile(const std::string& a, const std::string& b)
{
    struct stat first = {};
    struct stat second = {};
    // Inode numbers repeat across filesystems, so the device must match as well.
    return ::lstat(a.c_str(), &first) == 0 && ::lstat(b.c_str(), &second) == 0 && S_ISREG(first.st_mode) &&
           S_ISREG(second.st_mode) && first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

bool PathKind::isRunningProgram(const std::string& path)
{
    // Asked once: the file a process runs from stays the same whatever happens to its name.
    static const struct Program
    {
        bool known;
        struct stat status;
    } program = [] {
        Program self = {false, {}};
        // If this fails, known stays false and every later call answers no.
        self.known = ::stat("/proc/self/exe", &self.status) == 0;
        return self;
    }();
    struct stat status = {};
    return program.known && ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
           program.status.st_dev == status.st_dev && program.status.st_ino == status.st_ino;
}

} }
