#pragma once

#include <Poco/Types.h>

#include <functional>
#include <string>

namespace vt { namespace updater {

/// One record of a package archive's directory.
struct ArchiveEntry
{
    std::string name;              ///< as stored; a folder entry ends in "/"
    Poco::UInt16 method = 0;       ///< 0 stored, 8 deflated
    Poco::UInt32 crc = 0;          ///< CRC-32 of the unpacked content
    Poco::UInt64 packedSize = 0;   ///< bytes of data in the archive
    Poco::UInt64 size = 0;         ///< bytes once unpacked, as declared
    Poco::UInt32 unixMode = 0;     ///< permission bits of an entry made on Unix; 0 for any other

    bool isFolder() const { return !name.empty() && name.back() == '/'; }
};

/// The directory of an update package (a zip archive) in a file, with its
/// records checked: names must be non-empty relative paths that stay inside
/// the unpack folder, sizes must be possible, and nothing may be encrypted,
/// a link or on another disk. The one-pass reader (OnePassReader) walks it
/// for the sizes that an archive written as a stream gives only there; the
/// unpacking itself is the one-pass reader's.
class ZipDirectory
{
public:
    ZipDirectory() = delete;

    /// Called for each directory entry: the entry, the offset of its local
    /// header and its flags.
    using DirectoryVisitor = std::function<void(const ArchiveEntry& entry, Poco::UInt64 headerOffset, Poco::UInt16 flags)>;
    /// Walks the directory of the archive in the file once, in order, with
    /// the checks above on each record, holding one entry at a time. Answers
    /// the directory's offset. Throws Poco::DataFormatException naming the
    /// first fault, Poco::Exception when the file cannot be read.
    static Poco::UInt64 walkDirectory(const std::string& packageFile, const DirectoryVisitor& visit);
};

} }
