// Writes a package file in large blocks, digests it, and feeds the unpacking.
#include "vtupdater/unpack/PackageFileWriter.h"

#include "vtutil/Logging.h"

#include <Poco/DigestEngine.h>
#include <Poco/Error.h>
#include <Poco/Exception.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace vt { namespace updater {

namespace {

/// Blocks in flight between the three threads: enough for each to run on
/// while another is a few blocks behind.
const std::size_t BLOCK_COUNT = 12;

}

PackageFileWriter::PackageFileWriter(const std::string& packageFile, ZipStreamUnpacker& unpack, std::size_t blockSize,
                                     Start start, const Flushed& flushed):
    packageFile(packageFile),
    onFlushed(flushed),
    queue(std::max<std::size_t>(blockSize, 1), BLOCK_COUNT),
    current(nullptr),
    writeBack(-1),
    writeFailed(false),
    digests(queue),
    thread("unpack"),
    unpacking(false)
{
    if (!packageFile.empty())
    {
        const int truncate = start == Start::EMPTY ? O_TRUNC : 0;
        file = vt::util::FileDescriptor(::open(packageFile.c_str(), O_RDWR | O_CREAT | truncate | O_CLOEXEC, 0666));
        if (!file.isOpen()) throw Poco::CreateFileException(Poco::Error::getMessage(errno), packageFile);
        writeBack = vt::util::WriteBack(file.get());
        // Nothing of an emptied file is on the drive yet, whatever an earlier record said.
        if (start == Start::EMPTY && onFlushed) onFlushed(0);
    }
    unpack.setSource(queue);
    thread.start(unpack);
    unpacking = true;
    current = queue.acquire();
}

PackageFileWriter::~PackageFileWriter()
{
    stopUnpacking();
}

void PackageFileWriter::alsoSha256()
{
    digests.alsoSha256();
}

Poco::UInt64 PackageFileWriter::takeKeptBytes(const std::atomic<bool>& cancelled)
{
    if (!file.isOpen() || !current) return 0;
    while (!cancelled)
    {
        const std::size_t room = current->bytes.size() - current->size;
        const ssize_t n = ::pread(file.get(), current->bytes.data() + current->size, room,
                                  static_cast<off_t>(received()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
        {
            poco_warning_f2(vt::util::getLogger(), "Cannot read the kept part of %s: %s", packageFile,
                            Poco::Error::getMessage(errno));
        }
        if (n <= 0) break;
        current->size += static_cast<std::size_t>(n);
        if (current->size == current->bytes.size()) handOver(false);
    }
    // The rest of the block goes on now, so that every later block holds only new bytes, which are written.
    handOver(false);
    // A cancelled run judges nothing: the file stays whole for the next one.
    if (cancelled) return taken;
    const off_t end = static_cast<off_t>(taken);
    if (::ftruncate(file.get(), end) != 0 || ::lseek(file.get(), end, SEEK_SET) != end)
    {
        writeProblem = Poco::Error::getMessage(errno);
        writeFailed = true;
    }
    writeBack = vt::util::WriteBack(file.get(), end);
    flushedAt = taken;
    return taken;
}

Poco::UInt64 PackageFileWriter::received() const
{
    return taken + (current ? current->size : 0);
}

std::string PackageFileWriter::digestSoFar()
{
    return digests.md5SoFar(current);
}

std::string PackageFileWriter::sha256SoFar()
{
    if (!finishedSha256.empty()) return finishedSha256;
    return digests.sha256SoFar(current);
}

void PackageFileWriter::stopUnpacking()
{
    if (!unpacking) return;
    if (current) queue.release(current);
    current = nullptr;
    // Every block given to the digests reaches the unpacking before its end.
    digests.finish();
    queue.close();
    thread.join();
    unpacking = false;
}

std::streamsize PackageFileWriter::xsputn(const char* data, std::streamsize count)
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
        if (current->size == current->bytes.size() && !handOver()) return done;
    }
    return done;
}

PackageFileWriter::int_type PackageFileWriter::overflow(int_type c)
{
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char byte = traits_type::to_char_type(c);
    return xsputn(&byte, 1) == 1 ? c : traits_type::eof();
}

bool PackageFileWriter::handOver()
{
    return handOver(true);
}

bool PackageFileWriter::handOver(bool write)
{
    if (current->size == 0) return true;
    for (std::size_t written = 0; write && file.isOpen() && written < current->size;)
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
    if (write && file.isOpen()) writeBack.wrote(current->size);
    taken += current->size;
    // A pulled stick keeps only what was flushed: a later run continues from there.
    if (write && file.isOpen() && taken - flushedAt >= FLUSH_EVERY && !flush()) return false;
    digests.give(current);
    current = queue.acquire();
    return true;
}

bool PackageFileWriter::flush()
{
    if (::fsync(file.get()) != 0)
    {
        writeProblem = Poco::Error::getMessage(errno);
        writeFailed = true;
        return false;
    }
    flushedAt = taken;
    if (onFlushed) onFlushed(taken);
    return true;
}

std::string PackageFileWriter::finish()
{
    const bool complete = !writeFailed && handOver();
    stopUnpacking();
    bool closed = true;
    if (file.isOpen())
    {
        writeBack.finish();
        // What arrived is on the drive before the run goes on, be it the
        // whole package or the part a cut transfer leaves for the next run.
        const bool flushed = !complete || taken == flushedAt || flush();
        const int closeError = file.close();
        closed = flushed && closeError == 0;
        if (closeError != 0) writeProblem = Poco::Error::getMessage(closeError);
    }
    if (complete && closed)
    {
        finishedSha256 = digests.sha256SoFar(nullptr);
        return digests.md5SoFar(nullptr);
    }
    poco_warning_f2(vt::util::getLogger(), "Cannot write the package %s: %s", packageFile, writeProblem);
    return "";
}

} }
