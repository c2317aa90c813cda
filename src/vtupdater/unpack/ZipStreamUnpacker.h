#pragma once

#include "vtupdater/unpack/DriveRoom.h"
#include "vtupdater/unpack/QueueReader.h"
#include "vtupdater/unpack/UnpackResult.h"
#include "vtutil/storage/FileOperations.h"

#include <Poco/Crypto/DigestEngine.h>
#include <Poco/Runnable.h>
#include <Poco/Types.h>

#include <atomic>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace vt { namespace updater {

/// Unpacks a package archive from its bytes in the order they arrive: walks
/// the local headers, writes each entry into the unpack folder while
/// computing its CRC-32 and MD5, and holds the companion digests (never
/// written) to compare them with the files' digests. Once the whole archive
/// is on the drive, finish() checks its directory against what was unpacked,
/// so that exactly the entries of the directory, all of them safe, were
/// unpacked. Memory grows with the number of files only by their names and
/// digests, which the installation needs anyway.
class ZipStreamUnpacker : public Poco::Runnable
{
public:
    /// Unpacks the archive that arrives for packageFile into unpackFolder
    /// (which must exist and be empty). The entries' declared sizes and the
    /// package's own bytes still to arrive (expectIncoming) count against the
    /// drive's room (DriveRoom). files must outlive the object.
    ZipStreamUnpacker(const std::string& packageFile, const std::string& unpackFolder, vt::util::FileOperations& files);

    /// The package's bytes about to arrive (the server's length), before the
    /// first of them: counted against the free space with everything else.
    /// Answers the problem, with the figures, when they alone cannot fit
    /// (nothing is counted then), or an empty text. Any thread, before those
    /// bytes are handed over (bytes kept on the drive from an earlier
    /// transfer, and handed over first, are not counted: the free space was
    /// measured with them).
    std::string expectIncoming(Poco::UInt64 bytes);
    /// The drive's room for this package, for bytes that come without a length.
    DriveRoom& driveRoom();

    /// The blocks to read; must be set before run().
    void setSource(BlockQueue& queue);
    /// Sizes of the stored entries whose local headers leave them open (an
    /// archive written as a stream), by local header offset, taken from the
    /// directory; needed when needsStoredSizes() said so. Such an entry at
    /// an offset the sizes do not name is then refused.
    void setStoredSizes(const std::map<Poco::UInt64, Poco::UInt64>& sizes);

    /// Asked of every entry's name as its local header arrives: the warning
    /// when something on the drive keeps the entry out, or an empty text.
    using EntryCheck = std::function<std::string(const std::string& name)>;
    /// Has each entry checked before anything of it is written; the first
    /// one kept out ends the unpacking. Before run().
    void checkEntries(const EntryCheck& check);
    /// The warning of the entry that ended the unpacking because the drive
    /// keeps it out, or an empty text. Any thread.
    std::string keptOut() const;

    /// Takes each entry's SHA-256 too, on the same pass as its CRC-32 and
    /// MD5 (UnpackResult::entrySha256). Before run().
    void alsoEntrySha256();

    /// Reads the archive from the source up to its directory, unpacking as it
    /// goes, then takes in the rest. A fault ends the unpacking, not the
    /// reading. Never throws.
    void run() override;
    /// Once run() has returned: throws again, on the caller's thread, an
    /// exception other than Poco::Exception that ended the unpacking.
    void rethrowEscaped() const;
    /// True when a stored entry's size is only in the directory: the archive
    /// must be read again with setStoredSizes.
    bool needsStoredSizes() const;
    /// Once the whole archive is in the package file: checks its directory
    /// against the entries unpacked and that every file had its companion,
    /// and answers the outcome. Never throws.
    UnpackResult finish();

private:
    struct LocalEntry;
    class EntryOutput;

    void unpackEntries(QueueReader& reader);
    LocalEntry readLocalHeader(QueueReader& reader, Poco::UInt64 headerOffset);
    void unpackFile(QueueReader& reader, LocalEntry& entry);
    void unpackCompanion(QueueReader& reader, LocalEntry& entry);
    void copyData(QueueReader& reader, LocalEntry& entry, EntryOutput& output);
    void inflateData(QueueReader& reader, LocalEntry& entry, EntryOutput& output);
    void readDataDescriptor(QueueReader& reader, LocalEntry& entry);
    void addToStructure(Poco::Crypto::DigestEngine& digest, const std::string& name, Poco::UInt16 flags,
                        Poco::UInt16 method, Poco::UInt32 crc, Poco::UInt64 packedSize, Poco::UInt64 size,
                        Poco::UInt64 headerOffset);
    /// Counts bytes against the drive's room; throws when they do not fit.
    void reserve(Poco::UInt64 bytes);
    void fileDone(const std::string& name, const FileDigest& md5, Poco::UInt64 size, Poco::UInt32 crc32);
    void companionDone(const std::string& fileName, const std::string& expected);
    void checkDirectory();
    void checkNames() const;
    void fail(const std::string& problem);

    const std::string packageFile;
    const std::string unpackFolder;
    vt::util::FileOperations& files;
    BlockQueue* queue = nullptr;
    std::map<Poco::UInt64, Poco::UInt64> storedSizes;
    bool storedSizesGiven = false;
    EntryCheck entryCheck;
    /// Set on the unpacking thread, read by the receiving one.
    std::atomic<bool> entryKeptOut{false};
    mutable std::mutex keptOutMutex;
    std::string keptOutWarning;

    /// What the package's entries and its bytes to arrive may take.
    DriveRoom room;
    std::string lastFolder;
    std::unique_ptr<char[]> inflated;
    Poco::Crypto::DigestEngine fileDigest;
    /// Set by alsoEntrySha256: digests every entry's unpacked bytes.
    std::unique_ptr<Poco::Crypto::DigestEngine> entryDigest;

    UnpackResult result;
    bool stopped = false;
    /// The unpacking stopped at a file whose digest differs from its companion's.
    bool digestMismatched = false;
    std::exception_ptr escaped;
    bool storedSizesMissing = false;
    /// Orders positions in result.files by the file's name, and finds them by a name.
    struct ByFileName
    {
        using is_transparent = void;
        const std::deque<InstallRecord::File>* files;
        bool operator()(std::size_t a, std::size_t b) const { return (*files)[a].name < (*files)[b].name; }
        bool operator()(std::size_t a, const std::string& b) const { return (*files)[a].name < b; }
        bool operator()(const std::string& a, std::size_t b) const { return a < (*files)[b].name; }
    };
    /// Files whose companion has not come yet, by their place in result
    /// (never a second copy of the name), and companions whose file has not.
    std::set<std::size_t, ByFileName> awaitingCompanion{ByFileName{&result.files}};
    std::map<std::string, std::string> earlyCompanions;
    /// A digest of the local headers as the directory must repeat them.
    Poco::Crypto::DigestEngine localStructure;
    Poco::UInt64 localEntries = 0;
    Poco::UInt64 directoryOffset = 0;
};

} }
