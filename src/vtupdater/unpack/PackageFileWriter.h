#pragma once

#include "vtupdater/unpack/BlockQueue.h"
#include "vtupdater/unpack/PackageDigests.h"
#include "vtupdater/unpack/ZipStreamUnpacker.h"
#include "vtutil/FileDescriptor.h"
#include "vtutil/storage/WriteBack.h"

#include <Poco/Thread.h>
#include <Poco/Types.h>

#include <openssl/evp.h>

#include <atomic>
#include <functional>
#include <streambuf>
#include <string>

namespace vt { namespace updater {

/// Takes in a package as its bytes arrive: gathers them into large blocks,
/// writes each block to the package file and hands it on: its digests are
/// taken on one thread (PackageDigests), then a ZipStreamUnpacker unpacks it
/// on another. The receiving thread waits only when the others are several
/// blocks behind.
class PackageFileWriter : public std::streambuf
{
public:
    /// Size of the blocks written and handed over.
    static constexpr std::size_t BLOCK_SIZE = 256 * 1024;
    /// How many bytes go to the package file between two of its flushes.
    static constexpr Poco::UInt64 FLUSH_EVERY = 8 * 1024 * 1024;
    /// Told, on the receiving thread, that the package file's first bytes
    /// (as many as given) are on the drive.
    using Flushed = std::function<void(Poco::UInt64)>;

    /// What becomes of a package file already there.
    enum class Start
    {
        EMPTY,     ///< truncated: the package starts from its first byte
        KEEP_FILE  ///< continued: its bytes are taken first (takeKeptBytes), new ones appended
    };

    /// Starts the unpacking thread. With a packageFile, the bytes are written
    /// to it (created when missing); with an empty one they are only digested
    /// and unpacked (they come from the package file itself). Blocks of
    /// blockSize bytes (at least 1) are handed over. The file is flushed
    /// every FLUSH_EVERY bytes and when receiving ends, each time telling
    /// flushed when set. unpack must outlive the writer. Throws
    /// Poco::Exception when the file cannot be opened or the thread cannot start.
    PackageFileWriter(const std::string& packageFile, ZipStreamUnpacker& unpack, std::size_t blockSize = BLOCK_SIZE,
                      Start start = Start::EMPTY, const Flushed& flushed = Flushed());
    /// Ends the unpacking thread if finish() was not called.
    ~PackageFileWriter() override;
    PackageFileWriter(const PackageFileWriter&) = delete;
    PackageFileWriter& operator=(const PackageFileWriter&) = delete;

    /// With Start::KEEP_FILE, before anything is received: reads the bytes
    /// the package file holds through the digest and the unpacking, stopping
    /// early when cancelled becomes true or a read fails. What was not read
    /// is cut off the file, so that the next byte received follows the last
    /// one taken. Answers how many were taken. Never throws Poco::Exception.
    Poco::UInt64 takeKeptBytes(const std::atomic<bool>& cancelled);
    /// Every byte taken in so far, kept ones included.
    Poco::UInt64 received() const;
    /// The MD5 of the bytes taken in so far (32 lower-case hexadecimal
    /// digits), ending nothing: more may follow.
    std::string digestSoFar();
    /// Takes the SHA-256 of the bytes too, on the same pass. Before any byte
    /// is taken in. Throws Poco::SystemException when the digest cannot start.
    void alsoSha256();
    /// The SHA-256 of the bytes taken in so far (64 lower-case hexadecimal
    /// digits); once finish() has answered, that of them all. Empty without
    /// alsoSha256().
    std::string sha256SoFar();

    /// Hands over what is still gathered, closes the file and waits for the
    /// unpacking to take in everything. Answers the MD5 of every byte
    /// received (32 lower-case hexadecimal digits), or an empty text when the
    /// file could not be written in full (logged). Never throws Poco::Exception.
    std::string finish();

protected:
    std::streamsize xsputn(const char* data, std::streamsize count) override;
    int_type overflow(int_type c) override;

private:
    /// Writes the gathered block, digests it and passes it on; false when writing failed.
    bool handOver();
    /// The same, writing the block only when write is true.
    bool handOver(bool write);
    void stopUnpacking();
    /// Forces the package file onto the drive and tells flushed; false when the flush failed.
    bool flush();

    const std::string packageFile;
    const Flushed onFlushed;
    /// Bytes written when the file was last flushed.
    Poco::UInt64 flushedAt = 0;
    BlockQueue queue;
    BlockQueue::Block* current;
    /// The package file; none when the bytes come from it.
    vt::util::FileDescriptor file;
    vt::util::WriteBack writeBack;
    bool writeFailed;
    std::string writeProblem;
    /// Digests the blocks on a thread of its own, then hands them to the unpacking.
    PackageDigests digests;
    /// Once finish() has answered: the SHA-256 of every byte.
    std::string finishedSha256;
    Poco::UInt64 taken = 0;
    Poco::Thread thread;
    bool unpacking;
};

} }
