#pragma once

#include "vtupdater/unpack/PackageFileWriter.h"
#include "vtupdater/unpack/ZipStreamUnpacker.h"
#include "vtupdater/unpack/UnpackResult.h"
#include "vtutil/storage/FileOperations.h"

#include <atomic>
#include <memory>
#include <ostream>
#include <string>

namespace vt { namespace updater {

/// One pass over a package's bytes, whether they are being received or read
/// back from the package file: the package's digest is computed and its
/// entries are unpacked and digested on the way. What was unpacked is only
/// judged (verifyUnpackedFiles) once the caller has found the package's digest right.
class OnePassReader
{
public:
    /// Unpacks into unpackFolder (existing and empty); see ZipStreamUnpacker.
    /// The bytes reach the unpacking in blocks of blockSize (see
    /// PackageFileWriter). files must outlive the object.
    OnePassReader(const std::string& packageFile, const std::string& unpackFolder, vt::util::FileOperations& files, std::size_t blockSize = PackageFileWriter::BLOCK_SIZE);
    ~OnePassReader();

    /// Has every entry checked as it arrives (see ZipStreamUnpacker), in
    /// this pass and any that starts over. Before receive() or resume().
    void checkEntries(const ZipStreamUnpacker::EntryCheck& check);
    /// The warning of the entry the drive keeps out, which ended the
    /// unpacking, or an empty text. Any thread.
    std::string keptOut() const;
    /// Takes each entry's SHA-256 too, as it unpacks (UnpackResult::entrySha256).
    /// Before receive() or resume().
    void alsoEntrySha256();
    /// To be told, while receiving, how much of the package file is on the
    /// drive (see PackageFileWriter). Before receive() or resume().
    void tellFlushes(const PackageFileWriter::Flushed& flushed);
    /// Starts receiving: the stream to write the package's bytes to, which
    /// go into the package file (created or truncated). Called again, or
    /// after resume(), the pass starts over from the first byte, with an
    /// empty unpack folder. Throws Poco::Exception when the file cannot be
    /// created.
    std::ostream& receive();
    /// Starts receiving after the bytes the package file already holds
    /// (kept from an earlier transfer): they go through the digest and the
    /// unpacking first, and new bytes are appended. Answers how many were
    /// kept; after a cancel on the way, the file is left as it was. Throws
    /// Poco::Exception when the file cannot be opened.
    Poco::UInt64 resume(const std::atomic<bool>& cancelled);
    /// The stream that receive() or resume() gave.
    std::ostream& output();
    /// True once receive() or resume() was called.
    bool receiving() const;
    /// Bytes taken in since receiving started, kept ones included.
    Poco::UInt64 received() const;
    /// Bytes taken from the file by resume() (0 after receive()): they were
    /// on the drive before the free space was measured.
    Poco::UInt64 kept() const;
    /// The MD5 of the bytes taken in so far; receiving goes on.
    std::string receivedDigest() const;
    /// Takes the package's SHA-256 too, on the same pass. Before receive(),
    /// resume() or readPackageFile().
    void alsoSha256();
    /// The SHA-256 of the bytes taken in so far, or, once receiving or
    /// reading has ended, of them all; empty without alsoSha256().
    std::string receivedSha256() const;
    /// The package's length, once the server has told it, before any of its
    /// bytes: the problem when it cannot fit on the drive, or an empty text.
    std::string expectIncoming(Poco::UInt64 bytes);
    /// The drive's room for the package as it is received now (receiving
    /// again starts a new one).
    DriveRoom& driveRoom();
    /// Ends receiving; the package's MD5, or an empty text when the file
    /// could not be written in full (logged). Exceptions other than
    /// Poco::Exception from the unpacking are thrown again here.
    std::string endReceiving();
    /// Reads the package file instead; its MD5, or an empty text when it
    /// cannot be read or cancelled became true on the way. Exceptions other
    /// than Poco::Exception from the unpacking are thrown again here.
    std::string readPackageFile(const std::atomic<bool>& cancelled);

    /// Once the package's digest has matched: whether what was unpacked is
    /// the whole archive, safe and matching its companions, with the files'
    /// digests. An archive whose stored entries' sizes only its directory
    /// gives is read a second time. A verified file whose entry has the
    /// owner's execute bit gets it (on drives that keep modes). Never
    /// throws Poco::Exception.
    UnpackResult verifyUnpackedFiles(const std::atomic<bool>& cancelled);

private:
    /// verifyUnpackedFiles without the modes.
    UnpackResult judgeUnpackedFiles(const std::atomic<bool>& cancelled);
    /// Gives the unpacked files whose entries say so the owner's execute bit.
    void giveExecuteBits() const;

    const std::string packageFile;
    const std::string unpackFolder;
    vt::util::FileOperations& files;
    const std::size_t blockSize;
    std::unique_ptr<ZipStreamUnpacker> unpack;
    std::unique_ptr<PackageFileWriter> writer;
    PackageFileWriter::Flushed flushed;
    ZipStreamUnpacker::EntryCheck entryCheck;
    std::unique_ptr<std::ostream> stream;
    Poco::UInt64 keptBytes = 0;
    bool withSha256 = false;
    bool withEntrySha256 = false;
    /// The SHA-256 that readPackageFile() found.
    std::string readSha256;
};

} }
