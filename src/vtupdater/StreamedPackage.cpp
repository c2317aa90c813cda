/*
 * Takes in a package's bytes and unpacks them in the same pass, so that the archive need not be
 * read again once it has arrived. Bytes go through a stream into the receiver, which feeds the
 * unpacker. Begin with receive() or resume(), write into the stream, call endReceiving() for the
 * MD5 and then verifyUnpackedFiles() for the outcome; readPackageFile() feeds the same unpacker
 * from the file on the drive instead.
 */
#include "vtupdater/StreamedPackage.h"

#include "vtupdater/PackageArchive.h"
#include "vtupdater/ZipRecords.h"
#include "vtutil/FileDescriptor.h"

#include <Poco/Error.h>
#include <Poco/Exception.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <vector>

namespace vt { namespace updater {

StreamedPackage::StreamedPackage(const std::string& packageFile, const std::string& unpackFolder,
                                 vt::util::FileOperations& files, std::size_t blockSize):
    packageFile(packageFile),
    unpackFolder(unpackFolder),
    files(files),
    blockSize(blockSize),
    unpack(new StreamedUnpack(packageFile, unpackFolder, files))
{
}

StreamedPackage::~StreamedPackage() = default;

std::ostream& StreamedPackage::receive()
{
    // A receiver means that bytes may already have gone into the unpacker; the first call instead
    // uses the fresh one from the constructor.
    if (receiver)
    {
        // Starting over: what the earlier bytes unpacked goes, and the file
        // is emptied before the free space is measured again.
        stream.reset();
        // The stream points to the receiver, and the receiver refers to the unpacker, so they go
        // in that order before the unpacker is replaced.
        receiver.reset();
        if (::truncate(packageFile.c_str(), 0) != 0)
            throw Poco::CreateFileException(Poco::Error::getMessage(errno), packageFile);
        files.deleteIfExists(unpackFolder);
        files.makeFolders(unpackFolder);
        unpack.reset(new StreamedUnpack(packageFile, unpackFolder, files));
    }
    keptBytes = 0;
    receiver.reset(new PackageReceiver(packageFile, *unpack, blockSize));
    stream.reset(new std::ostream(receiver.get()));
    return *stream;
}

Poco::UInt64 StreamedPackage::resume(const std::atomic<bool>& cancelled)
{
    receiver.reset(new PackageReceiver(packageFile, *unpack, blockSize, PackageReceiver::Start::KEEP_FILE));
    // Takes in the bytes already in the file first, so that those written to the stream afterwards
    // continue from there.
    keptBytes = receiver->takeKeptBytes(cancelled);
    stream.reset(new std::ostream(receiver.get()));
    return keptBytes;
}

std::ostream& StreamedPackage::output()
{
    if (!stream) throw Poco::IllegalStateException("The package is not being received", packageFile);
    return *stream;
}

bool StreamedPackage::receiving() const
{
    return receiver != nullptr;
}

Poco::UInt64 StreamedPackage::received() const
{
    return receiver ? receiver->received() : 0;
}

Poco::UInt64 StreamedPackage::kept() const
{
    return keptBytes;
}

std::string StreamedPackage::receivedDigest() const
{
    return receiver ? receiver->digestSoFar() : "";
}

std::string StreamedPackage::expectIncoming(Poco::UInt64 bytes)
{
    return unpack->expectIncoming(bytes);
}

std::string StreamedPackage::endReceiving()
{
    // Needs an earlier receive() or resume(), as the receiver is not checked for null here.
    const std::string md5 = receiver->finish();
    // An ostream turns an exception from its buffer into a bad state, so a failure while unpacking
    // has to be raised here.
    unpack->rethrowEscaped();
    return md5;
}

std::string StreamedPackage::readPackageFile(const std::atomic<bool>& cancelled)
{
    const vt::util::FileDescriptor file(::open(packageFile.c_str(), O_RDONLY | O_CLOEXEC));
    PackageReceiver reader("", *unpack, blockSize);
    bool complete = file.isOpen();
    std::vector<char> buffer(PackageReceiver::BLOCK_SIZE);
    while (complete)
    {
        const ssize_t n = ::read(file.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) break;
        // Only the end of the file leaves complete true; a read error, a cancel or a short write
        // ends the loop with it false, and the answer is then empty.
        complete = n > 0 && !cancelled && reader.sputn(buffer.data(), n) == n;
    }
    const std::string md5 = reader.finish();
    unpack->rethrowEscaped();
    return complete ? md5 : "";
}

UnpackedPackage StreamedPackage::verifyUnpackedFiles(const std::atomic<bool>& cancelled)
{
    if (!unpack->needsStoredSizes()) return unpack->finish();
    // Stored entries written as a stream say their size only in the
    // directory: those sizes are read from it, and the archive once more.
    std::map<Poco::UInt64, Poco::UInt64> sizes;
    try
    {
        PackageArchive::walkDirectory(packageFile, [&sizes](const ArchiveEntry& entry, Poco::UInt64 headerOffset,
                                                            Poco::UInt16 flags) {
            // Keyed by the offset of the entry's header, which tells the second pass which entry a
            // size belongs to.
            if (entry.method == zip::METHOD_STORED && (flags & zip::FLAG_DATA_DESCRIPTOR)) sizes[headerOffset] = entry.packedSize;
        });
    }
    catch (const Poco::Exception& e)
    {
        UnpackedPackage refused;
        refused.problems.push_back("Error when unpacking the update: " + e.displayText());
        return refused;
    }
    unpack.reset(new StreamedUnpack(packageFile, unpackFolder, files));
    unpack->setStoredSizes(sizes);
    // An empty digest stands for a cancel as well as a failed read, and both end as this problem.
    if (readPackageFile(cancelled).empty())
    {
        UnpackedPackage unread;
        unread.problems.push_back("Error when unpacking the update: the package could not be read again");
        return unread;
    }
    return unpack->finish();
}

} }
