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

/// The directory of an update package (a zip archive) in a file, or in the
/// pieces of it a server sent (Bytes), with its records checked: names must be non-empty relative paths that stay inside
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

    /// An archive's bytes, read at offsets: a file, or pieces of one that a
    /// server sent.
    class Bytes
    {
    public:
        virtual ~Bytes() = default;
        /// The archive's whole length.
        virtual Poco::UInt64 size() const = 0;
        /// Fills buffer with count bytes from offset. Throws
        /// Poco::DataFormatException past the end, Poco::Exception when the
        /// bytes cannot be had.
        virtual void read(Poco::UInt64 offset, void* buffer, Poco::UInt64 count) = 0;
    };

    /// Where the directory is, as its end records give it.
    struct Place
    {
        Poco::UInt64 offset;   ///< of the first record
        Poco::UInt64 size;     ///< bytes of the records
        Poco::UInt64 entries;
        Poco::UInt64 end;      ///< where the records after the directory start
    };

    /// Finds the end record (which must close the archive exactly) and, when
    /// there, the zip64 locator and end record; their figures must fit the
    /// archive. Reads only the archive's tail and those records. Throws as
    /// walkDirectory does.
    static Place locate(Bytes& bytes);
    /// Walks the directory at place, as walkDirectory does; reads only the
    /// bytes of the directory itself.
    static void walk(Bytes& bytes, const Place& place, const DirectoryVisitor& visit);
    /// Walks the directory of the archive in the file once, in order, with
    /// the checks above on each record, holding one entry at a time. Answers
    /// the directory's offset. Throws Poco::DataFormatException naming the
    /// first fault, Poco::Exception when the file cannot be read.
    static Poco::UInt64 walkDirectory(const std::string& packageFile, const DirectoryVisitor& visit);
};

} }
