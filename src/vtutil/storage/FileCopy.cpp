// Copies one regular file quickly.
#include "vtutil/storage/FileCopy.h"

#include "vtutil/FileDescriptor.h"
#include "vtutil/storage/WriteBack.h"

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

std::string reason()
{
    return Poco::Error::getMessage(errno);
}

}

void FileCopy::copyFile(const std::string& source, const std::string& destination)
{
    const FileDescriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat status = {};
    if (!in.isOpen() || ::fstat(in.get(), &status) != 0) throw Poco::FileNotFoundException(source, reason());
    FileDescriptor out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!out.isOpen()) throw Poco::CreateFileException(destination, reason());

    WriteBack writeBack(out.get());
    // A buffer no larger than the file: copying many small files stays cheap.
    std::vector<char> buffer(std::min<std::size_t>(COPY_BUFFER_SIZE, static_cast<std::size_t>(status.st_size) + 1));
    for (;;)
    {
        const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw Poco::ReadFileException(source, reason());
        if (n == 0) break;
        for (ssize_t written = 0; written < n;)
        {
            const ssize_t w = ::write(out.get(), buffer.data() + written, static_cast<std::size_t>(n - written));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) throw Poco::WriteFileException(destination, reason());
            written += w;
        }
        writeBack.wrote(static_cast<std::size_t>(n));
    }
    writeBack.finish();
    if (::fchmod(out.get(), status.st_mode & 07777) != 0) throw Poco::FileAccessDeniedException(destination, reason());
    const int closeError = out.close();
    if (closeError != 0) throw Poco::WriteFileException(destination, Poco::Error::getMessage(closeError));
}

} }
