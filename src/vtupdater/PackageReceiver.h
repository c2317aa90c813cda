#pragma once

#include "vtupdater/BlockQueue.h"
#include "vtupdater/StreamedUnpack.h"
#include "vtutil/FileDescriptor.h"
#include "vtutil/storage/WriteBack.h"

#include <Poco/Crypto/DigestEngine.h>
#include <Poco/Thread.h>

#include <streambuf>
#include <string>

namespace vt { namespace updater {

/// Takes in a package as its bytes arrive: gathers them into large blocks,
/// writes each block to the package file, adds it to the package's MD5 and
/// hands it to a StreamedUnpack that runs on a thread of its own. The
/// receiving thread waits only when the unpacking is a few blocks behind.
class PackageReceiver : public std::streambuf
{
public:
    /// Size of the blocks written and handed over.
    static constexpr std::size_t BLOCK_SIZE = 256 * 1024;

    /// Starts the unpacking thread. With a packageFile, the bytes are written
    /// to it (created or truncated); with an empty one they are only digested
    /// and unpacked (they come from the package file itself). Blocks of
    /// blockSize bytes (at least 1) are handed over. unpack must outlive the
    /// receiver. Throws Poco::Exception when the file cannot be created or
    /// the thread cannot start.
    PackageReceiver(const std::string& packageFile, StreamedUnpack& unpack, std::size_t blockSize = BLOCK_SIZE);
    /// Ends the unpacking thread if finish() was not called.
    ~PackageReceiver() override;
    PackageReceiver(const PackageReceiver&) = delete;
    PackageReceiver& operator=(const PackageReceiver&) = delete;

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
    void stopUnpacking();

    const std::string packageFile;
    BlockQueue queue;
    BlockQueue::Block* current;
    /// The package file; none when the bytes come from it.
    vt::util::FileDescriptor file;
    vt::util::WriteBack writeBack;
    bool writeFailed;
    std::string writeProblem;
    Poco::Crypto::DigestEngine digest;
    Poco::Thread thread;
    bool unpacking;
};

} }
