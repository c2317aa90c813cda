// The buffer of a stream that fills a new file in large writes.
#include "vtutil/storage/FileSink.h"

#include <Poco/Error.h>
#include <Poco/Exception.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace vt { namespace util {

namespace {

const std::size_t BUFFER_SIZE = 64 * 1024;

FileDescriptor createFile(const std::string& path)
{
    FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!file.isOpen())
    {
        // Taken at once, since later calls may change errno.
        const int error = errno;
        throw Poco::FileException(Poco::Error::getMessage(error), path);
    }
    return file;
}

}

// Members are initialised in the header's order, not this list's: path and file must stay declared
// before writeBack, which takes the open descriptor.
FileSink::FileSink(const std::string& path):
    path(path), buffer(new char[BUFFER_SIZE]), file(createFile(path)), writeBack(file.get())
{
    setp(buffer.get(), buffer.get() + BUFFER_SIZE);
}

FileSink::~FileSink() = default;

void FileSink::close()
{
    // The result is kept rather than thrown here, so the descriptor is closed even after a failed
    // write; that failure then takes precedence over an error from closing.
    const bool written = writeGathered();
    writeBack.finish();
    const int closeError = file.close();
    if (!written) throwFailure();
    if (closeError != 0) throw Poco::WriteFileException(path, Poco::Error::getMessage(closeError));
}

std::streamsize FileSink::xsputn(const char* data, std::streamsize count)
{
    // The base class copies into the buffer and calls overflow when it is full. From 65536 bytes
    // up, what is gathered goes out first, keeping the bytes in order.
    if (static_cast<std::size_t>(count) < BUFFER_SIZE) return std::streambuf::xsputn(data, count);
    // Large pieces skip the copy.
    if (!writeGathered() || !writeAll(data, static_cast<std::size_t>(count))) throwFailure();
    return count;
}

FileSink::int_type FileSink::overflow(int_type c)
{
    // Empties the buffer, so there is room for c below.
    if (!writeGathered()) throwFailure();
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
    return c;
}

int FileSink::sync()
{
    if (!writeGathered()) throwFailure();
    return 0;
}

bool FileSink::writeGathered()
{
    const std::size_t gathered = static_cast<std::size_t>(pptr() - pbase());
    // Only resets the pointers; the bytes stay in place for writeAll.
    setp(buffer.get(), buffer.get() + BUFFER_SIZE);
    return writeAll(buffer.get(), gathered);
}

bool FileSink::writeAll(const char* data, std::size_t count)
{
    // Keeps the first failure's reason, and nothing more is written after a gap.
    if (failed) return false;
    for (std::size_t done = 0; done < count;)
    {
        const ssize_t n = ::write(file.get(), data + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
        {
            failure = n < 0 ? Poco::Error::getMessage(errno) : std::string("write failed");
            failed = true;
            return false;
        }
        // A write may take less than asked: 40000 of 65536 leaves 25536 for the next round.
        done += static_cast<std::size_t>(n);
    }
    writeBack.wrote(count);
    return true;
}

void FileSink::throwFailure() const
{
    throw Poco::WriteFileException(path, failure);
}

} }
