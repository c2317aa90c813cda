// An open POSIX file descriptor, closed with its object.
#include "vtutil/FileDescriptor.h"

#include <cerrno>
#include <unistd.h>

namespace vt { namespace util {

FileDescriptor::FileDescriptor(int fd): fd(fd < 0 ? -1 : fd) {}

FileDescriptor::~FileDescriptor()
{
    if (fd >= 0) ::close(fd);
}

FileDescriptor::FileDescriptor(FileDescriptor&& other) noexcept: fd(other.release()) {}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept
{
    if (this != &other)
    {
        if (fd >= 0) ::close(fd);
        fd = other.release();
    }
    return *this;
}

int FileDescriptor::release()
{
    const int held = fd;
    fd = -1;
    return held;
}

int FileDescriptor::close()
{
    if (fd < 0) return EBADF;
    // Not retried on EINTR: on Linux the descriptor is gone whatever close answers.
    return ::close(release()) == 0 ? 0 : errno;
}

} }
