/*
 * Copies a file through plain system calls: open both ends, read and write in turn, set the
 * permission bits, then close with a check. WriteBack is told of each block written. An error ends
 * the copy with an exception and leaves a partly written destination in place.
 */
#include "vtutil/FileCopy.h"

#include "vtutil/WriteBack.h"

#include <Poco/Error.h>
#include <Poco/Exception.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace vt { namespace util {

namespace {

const std::size_t COPY_BUFFER_SIZE = 256 * 1024;

/// An open descriptor that is closed on every way out.
class Descriptor
{
public:
    explicit Descriptor(int fd): fd(fd) {}
    ~Descriptor()
    {
        if (fd >= 0) ::close(fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    /// Closes now, answering whether the close succeeded.
    bool close()
    {
        // The member is cleared first so that the destructor does not close the number again,
        // which by then may belong to another open file.
        const int open = fd;
        fd = -1;
        return ::close(open) == 0;
    }

    int fd;
};

// Must be called right after the failed call, before another one changes errno.
std::string reason()
{
    return Poco::Error::getMessage(errno);
}

}

void FileCopy::copyFile(const std::string& source, const std::string& destination)
{
    Descriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat status = {};
    if (in.fd < 0 || ::fstat(in.fd, &status) != 0) throw Poco::FileNotFoundException(source, reason());
    // A newly created file is open to its owner alone until the content is complete.
    Descriptor out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (out.fd < 0) throw Poco::CreateFileException(destination, reason());

    WriteBack writeBack(out.fd);
    // A buffer no larger than the file: copying many small files stays cheap.
    std::vector<char> buffer(std::min<std::size_t>(COPY_BUFFER_SIZE, static_cast<std::size_t>(status.st_size) + 1));
    // Runs until read() returns 0 and not up to the size seen earlier. With full reads, a file of
    // 307200 bytes comes as 262144, then 45056, then 0.
    for (;;)
    {
        const ssize_t n = ::read(in.fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw Poco::ReadFileException(source, reason());
        if (n == 0) break;
        // write() may take less than it was given, so the rest is offered again from where it
        // stopped.
        for (ssize_t written = 0; written < n;)
        {
            const ssize_t w = ::write(out.fd, buffer.data() + written, static_cast<std::size_t>(n - written));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) throw Poco::WriteFileException(destination, reason());
            written += w;
        }
        writeBack.wrote(static_cast<std::size_t>(n));
    }
    writeBack.finish();
    // Sets the bits exactly, since fchmod() ignores the umask. The mask drops the file type from
    // st_mode.
    if (::fchmod(out.fd, status.st_mode & 07777) != 0) throw Poco::FileAccessDeniedException(destination, reason());
    // Some file systems report a failed write only at close, and the destructor would ignore that.
    if (!out.close()) throw Poco::WriteFileException(destination, reason());
}

} }
