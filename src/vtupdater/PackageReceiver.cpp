/*
 * Takes a package as a stream of bytes and, in one pass, writes it to a file, computes its MD5 and
 * feeds it to an unpacker on a second thread. Bytes gather in a block taken from a queue; a full
 * block goes to the file, then the digest, then the queue. With an empty file name the file step
 * is skipped. The caller ends with finish(), which hands over the last, partly filled block and
 * waits for the unpacker.
 */
#include "vtupdater/PackageReceiver.h"

#include "vtutil/Logging.h"

#include <Poco/Error.h>
#include <Poco/Exception.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace vt { namespace updater {

namespace {

/// Blocks in flight between the two threads.
const std::size_t BLOCK_COUNT = 4;

}

// The thread uses unpack by reference, so unpack must live until the join. A blockSize of 0
// becomes 1, since xsputn could make no progress with roomless blocks.
PackageReceiver::PackageReceiver(const std::string& packageFile, StreamedUnpack& unpack, std::size_t blockSize):
    packageFile(packageFile),
    queue(std::max<std::size_t>(blockSize, 1), BLOCK_COUNT),
    current(nullptr),
    writeBack(-1),
    writeFailed(false),
    digest("MD5"),
    thread("unpack"),
    unpacking(false)
{
    if (!packageFile.empty())
    {
        file = vt::util::FileDescriptor(::open(packageFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
        if (!file.isOpen())
        {
            const int error = errno;
            throw Poco::CreateFileException(Poco::Error::getMessage(error), packageFile);
        }
        writeBack = vt::util::WriteBack(file.get());
    }
    unpack.setSource(queue);
    thread.start(unpack);
    unpacking = true;
    current = queue.acquire();
}

PackageReceiver::~PackageReceiver()
{
    stopUnpacking();
}

// Runs from both finish() and the destructor; the flag makes the second call do nothing. The queue
// is closed before the join, which waits for the unpacker to end.
void PackageReceiver::stopUnpacking()
{
    if (!unpacking) return;
    if (current) queue.release(current);
    current = nullptr;
    queue.close();
    thread.join();
    unpacking = false;
}

std::streamsize PackageReceiver::xsputn(const char* data, std::streamsize count)
{
    std::streamsize done = 0;
    while (done < count)
    {
        if (!current || writeFailed) return done;
        const std::size_t room = current->bytes.size() - current->size;
        const std::size_t n = std::min(room, static_cast<std::size_t>(count - done));
        std::memcpy(current->bytes.data() + current->size, data + done, n);
        current->size += n;
        done += static_cast<std::streamsize>(n);
        // With 8-byte blocks, 5 bytes held and 10 arriving, 3 fill this block and 7 go into the
        // next.
        if (current->size == current->bytes.size() && !handOver()) return done;
    }
    return done;
}

PackageReceiver::int_type PackageReceiver::overflow(int_type c)
{
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char byte = traits_type::to_char_type(c);
    return xsputn(&byte, 1) == 1 ? c : traits_type::eof();
}

bool PackageReceiver::handOver()
{
    if (current->size == 0) return true;
    for (std::size_t written = 0; file.isOpen() && written < current->size;)
    {
        const ssize_t n = ::write(file.get(), current->bytes.data() + written, current->size - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
        {
            writeProblem = n < 0 ? Poco::Error::getMessage(errno) : "nothing written";
            writeFailed = true;
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    if (file.isOpen()) writeBack.wrote(current->size);
    digest.update(current->bytes.data(), current->size);
    // Pushed last: from here the block belongs to the other thread.
    queue.push(current);
    current = queue.acquire();
    return true;
}

// Returns the MD5 in hex, or an empty string when a write or the close failed.
std::string PackageReceiver::finish()
{
    const bool complete = !writeFailed && handOver();
    stopUnpacking();
    bool closed = true;
    if (file.isOpen())
    {
        writeBack.finish();
        const int closeError = file.close();
        closed = closeError == 0;
        if (!closed) writeProblem = Poco::Error::getMessage(closeError);
    }
    if (complete && closed) return Poco::DigestEngine::digestToHex(digest.digest());
    poco_warning_f2(vt::util::getLogger(), "Cannot write the package %s: %s", packageFile, writeProblem);
    return "";
}

} }
