#pragma once

#include <Poco/Types.h>

#include <functional>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

namespace vt { namespace updater {

/// One entry of a checked package archive.
struct ArchiveEntry
{
    std::string name;              ///< as stored; a folder entry ends in "/"
    Poco::UInt16 method = 0;       ///< 0 stored, 8 deflated
    Poco::UInt32 crc = 0;          ///< CRC-32 of the unpacked content
    Poco::UInt64 packedSize = 0;   ///< bytes of data in the archive
    Poco::UInt64 size = 0;         ///< bytes once unpacked, as declared
    Poco::UInt64 dataOffset = 0;   ///< where the data starts in the archive

    bool isFolder() const { return !name.empty() && name.back() == '/'; }
};

/// The directory of an update package (a zip archive) in a file, with its
/// records checked: names must be non-empty relative paths that stay inside
/// the unpack folder, sizes must be possible, and nothing may be encrypted,
/// a link or on another disk. The streamed reader (StreamedPackage) walks it
/// for the sizes that an archive written as a stream gives only there; the
/// unpacking itself is the streamed reader's. readEntries and copyEntry read
/// a whole archive file with every local header checked against the
/// directory and no gap between the entries.
class PackageArchive
{
public:
    PackageArchive() = delete;

    /// The archive's entries in directory order. Throws
    /// Poco::DataFormatException naming the first fault, or Poco::Exception
    /// when the stream cannot be read. The stream must be seekable.
    static std::vector<ArchiveEntry> readEntries(std::istream& in);
    /// The same for the archive in a file.
    static std::vector<ArchiveEntry> readEntries(const std::string& packageFile);

    /// Called for each directory entry: the entry (dataOffset unset), the
    /// offset of its local header and its flags.
    using DirectoryVisitor = std::function<void(const ArchiveEntry& entry, Poco::UInt64 headerOffset, Poco::UInt16 flags)>;
    /// Walks the directory of the archive in the file once, in order, with the
    /// checks readEntries makes on each directory record (not those on the
    /// local headers), holding one entry at a time. Answers the directory's
    /// offset. Throws Poco::DataFormatException naming the first fault,
    /// Poco::Exception when the file cannot be read.
    static Poco::UInt64 walkDirectory(const std::string& packageFile, const DirectoryVisitor& visit);

    /// Writes the entry's unpacked content to out. Stops and throws
    /// Poco::DataFormatException as soon as the content grows past its
    /// declared size, or when its size or CRC-32 differ from the declared
    /// ones; Poco::Exception when reading or writing fails.
    static void copyEntry(std::istream& in, const ArchiveEntry& entry, std::ostream& out);
};

} }
