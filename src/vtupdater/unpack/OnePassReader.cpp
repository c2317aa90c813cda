// One pass over a package's bytes: stored, digested and unpacked together.
#include "vtupdater/unpack/OnePassReader.h"

#include "vtupdater/unpack/ZipDirectory.h"
#include "vtutil/FileUtils.h"
#include "vtupdater/unpack/ZipRecords.h"
#include "vtutil/FileDescriptor.h"

#include <Poco/Error.h>
#include <Poco/Exception.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace vt { namespace updater {

OnePassReader::OnePassReader(const std::string& packageFile, const std::string& unpackFolder,
                                 vt::util::FileOperations& files, std::size_t blockSize):
    packageFile(packageFile),
    unpackFolder(unpackFolder),
    files(files),
    blockSize(blockSize),
    unpack(new ZipStreamUnpacker(packageFile, unpackFolder, files))
{
}

// Members are destroyed in reverse order of declaration: the stream goes before the writer it
// writes to, and the writer before the unpacker it was given. Keep that order in the header.
OnePassReader::~OnePassReader() = default;

void OnePassReader::checkEntries(const ZipStreamUnpacker::EntryCheck& check)
{
    // Kept as well as passed on, because receive() and judgeUnpackedFiles() may build a new
    // unpacker, which has to be given the check again.
    entryCheck = check;
    unpack->checkEntries(check);
}

std::string OnePassReader::keptOut() const
{
    return unpack->keptOut();
}

void OnePassReader::alsoEntrySha256()
{
    withEntrySha256 = true;
    unpack->alsoEntrySha256();
}

void OnePassReader::tellFlushes(const PackageFileWriter::Flushed& told)
{
    flushed = told;
}

std::ostream& OnePassReader::receive()
{
    // The first call skips this block and uses the unpacker the constructor made; a writer left
    // from receive() or resume() means that bytes may already have gone through it.
    if (writer)
    {
        // Starting over: what the earlier bytes unpacked goes, and the file
        // is emptied before the free space is measured again.
        stream.reset();
        // Dropped after the stream that writes to it, and before the unpacker it feeds is replaced
        // below.
        writer.reset();
        if (::truncate(packageFile.c_str(), 0) != 0)
            throw Poco::CreateFileException(Poco::Error::getMessage(errno), packageFile);
        files.deleteIfExists(unpackFolder);
        files.makeFolders(unpackFolder);
        unpack.reset(new ZipStreamUnpacker(packageFile, unpackFolder, files));
        unpack->checkEntries(entryCheck);
        if (withEntrySha256) unpack->alsoEntrySha256();
    }
    keptBytes = 0;
    writer.reset(new PackageFileWriter(packageFile, *unpack, blockSize, PackageFileWriter::Start::EMPTY, flushed));
    if (withSha256) writer->alsoSha256();
    stream.reset(new std::ostream(writer.get()));
    return *stream;
}

Poco::UInt64 OnePassReader::resume(const std::atomic<bool>& cancelled)
{
    // Unlike receive(), this keeps the current unpacker and the file's content, so no bytes may
    // have gone through the unpacker before: the kept ones must be its first.
    writer.reset(new PackageFileWriter(packageFile, *unpack, blockSize, PackageFileWriter::Start::KEEP_FILE, flushed));
    if (withSha256) writer->alsoSha256();
    // The kept bytes pass through before the stream is made, so new bytes written to it follow
    // them in the digest and the unpacking.
    keptBytes = writer->takeKeptBytes(cancelled);
    stream.reset(new std::ostream(writer.get()));
    return keptBytes;
}

std::ostream& OnePassReader::output()
{
    if (!stream) throw Poco::IllegalStateException("The package is not being received", packageFile);
    return *stream;
}

bool OnePassReader::receiving() const
{
    return writer != nullptr;
}

Poco::UInt64 OnePassReader::received() const
{
    return writer ? writer->received() : 0;
}

Poco::UInt64 OnePassReader::kept() const
{
    return keptBytes;
}

std::string OnePassReader::receivedDigest() const
{
    return writer ? writer->digestSoFar() : "";
}

void OnePassReader::alsoSha256()
{
    withSha256 = true;
}

std::string OnePassReader::receivedSha256() const
{
    // readPackageFile() uses a writer of its own that is gone when it returns, so its digest is
    // held here and comes before that of the receiving writer.
    if (!readSha256.empty()) return readSha256;
    return writer ? writer->sha256SoFar() : "";
}

std::string OnePassReader::expectIncoming(Poco::UInt64 bytes)
{
    return unpack->expectIncoming(bytes);
}

DriveRoom& OnePassReader::driveRoom()
{
    return unpack->driveRoom();
}

std::string OnePassReader::endReceiving()
{
    // Call only after receive() or resume(), which make the writer. It is finished before any
    // exception held back by the unpacking is thrown again.
    const std::string md5 = writer->finish();
    unpack->rethrowEscaped();
    return md5;
}

std::string OnePassReader::readPackageFile(const std::atomic<bool>& cancelled)
{
    const vt::util::FileDescriptor file(::open(packageFile.c_str(), O_RDONLY | O_CLOEXEC));
    // A local writer, so the receiving one and the counts taken from it stay as they were.
    PackageFileWriter reader("", *unpack, blockSize);
    if (withSha256) reader.alsoSha256();
    bool complete = file.isOpen();
    std::vector<char> buffer(PackageFileWriter::BLOCK_SIZE);
    while (complete)
    {
        const ssize_t n = ::read(file.get(), buffer.data(), buffer.size());
        // A read interrupted by a signal has taken nothing and is simply repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) break;
        // The end of the file leaves the loop above with complete still true; a read error, a
        // cancel or a short sputn() makes it false and ends the loop here.
        complete = n > 0 && !cancelled && reader.sputn(buffer.data(), n) == n;
    }
    // Finished after a failed or cancelled read too, so that exceptions from the unpacking come
    // out in every case; the digest of a partial read is dropped below.
    const std::string md5 = reader.finish();
    unpack->rethrowEscaped();
    if (complete) readSha256 = reader.sha256SoFar();
    return complete ? md5 : "";
}

UnpackResult OnePassReader::verifyUnpackedFiles(const std::atomic<bool>& cancelled)
{
    UnpackResult result = judgeUnpackedFiles(cancelled);
    // Modes change only after the verdict, so files of a refused package never become executable
    // here.
    if (result.verified) giveExecuteBits();
    return result;
}

void OnePassReader::giveExecuteBits() const
{
    try
    {
        ZipDirectory::walkDirectory(packageFile, [this](const ArchiveEntry& entry, Poco::UInt64, Poco::UInt16) {
            if (entry.isFolder() || (entry.unixMode & S_IXUSR) == 0) return;
            // The owner's execute bit alone: never set-id bits, never write
            // for others. A FAT or exFAT mount decides modes itself and
            // refuses or ignores the change, which is fine.
            const std::string path = vt::util::FileUtils::join(unpackFolder, entry.name);
            struct stat status = {};
            // lstat() does not follow a symbolic link, so only a regular file standing at the path
            // itself is changed. A file of mode 0644 becomes 0744; one that has the bit already is
            // left alone.
            if (::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && (status.st_mode & S_IXUSR) == 0)
            {
                ::chmod(path.c_str(), (status.st_mode & 0777) | S_IXUSR);
            }
        });
    }
    catch (const Poco::Exception&)
    {
        // Verified just now: a directory that cannot be read again leaves the modes as they are.
    }
}

UnpackResult OnePassReader::judgeUnpackedFiles(const std::atomic<bool>& cancelled)
{
    // The usual case: every entry's end was found while streaming, and the first pass is enough.
    if (!unpack->needsStoredSizes()) return unpack->finish();
    // Stored entries written as a stream say their size only in the
    // directory: those sizes are read from it, and the archive once more.
    std::map<Poco::UInt64, Poco::UInt64> sizes;
    try
    {
        ZipDirectory::walkDirectory(packageFile, [&sizes](const ArchiveEntry& entry, Poco::UInt64 headerOffset,
                                                            Poco::UInt16 flags) {
            // A stored entry has no end mark of its own, unlike a deflated one, so with a data
            // descriptor its size must be known beforehand. Sizes are keyed by the local header's
            // offset, which identifies the entry within the archive.
            if (entry.method == zip::METHOD_STORED && (flags & zip::FLAG_DATA_DESCRIPTOR)) sizes[headerOffset] = entry.packedSize;
        });
    }
    catch (const Poco::Exception& e)
    {
        UnpackResult refused;
        refused.problems.push_back("Error when unpacking the update: " + e.displayText());
        return refused;
    }
    // The second pass needs an unpacker with no state from the first, with the same settings
    // applied again and the sizes set before the first byte is read.
    unpack.reset(new ZipStreamUnpacker(packageFile, unpackFolder, files));
    unpack->checkEntries(entryCheck);
    if (withEntrySha256) unpack->alsoEntrySha256();
    unpack->setStoredSizes(sizes);
    // An empty digest stands for a failed read or a cancel, so a cancel here also ends as an
    // unverified result with a problem.
    if (readPackageFile(cancelled).empty())
    {
        UnpackResult unread;
        unread.problems.push_back("Error when unpacking the update: the package could not be read again");
        return unread;
    }
    return unpack->finish();
}

} }
