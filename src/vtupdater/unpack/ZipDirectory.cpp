// Walks and checks a package archive's central directory.
#include "vtupdater/unpack/ZipDirectory.h"

#include "vtupdater/unpack/ZipRecords.h"

#include <Poco/Exception.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>

namespace vt { namespace updater {

namespace {

using namespace zip;

const std::size_t READ_CHUNK = 256 * 1024;

/// The archive file with bounds checks on every read.
class Source : public ZipDirectory::Bytes
{
public:
    explicit Source(std::istream& in): in(in)
    {
        // The length is measured once, and every later read is checked against it.
        in.seekg(0, std::ios::end);
        const std::streamoff end = in.tellg();
        if (end < 0) throw Poco::ReadFileException("Archive cannot be read");
        length = static_cast<Poco::UInt64>(end);
    }

    Poco::UInt64 size() const override { return length; }

    void read(Poco::UInt64 offset, void* buffer, Poco::UInt64 count) override
    {
        // Written as a subtraction because offset + count could wrap around for values taken from
        // a damaged archive.
        if (offset > length || count > length - offset) refuse("record runs past the end of the file");
        // A fail state left by an earlier short read would make the seek fail too.
        in.clear();
        in.seekg(static_cast<std::streamoff>(offset));
        in.read(static_cast<char*>(buffer), static_cast<std::streamsize>(count));
        // The range was inside the measured length, so a short read is a failure of the file, not
        // of the archive's format, and gets a different exception.
        if (static_cast<Poco::UInt64>(in.gcount()) != count) throw Poco::ReadFileException("Archive cannot be read");
    }

private:
    std::istream& in;
    Poco::UInt64 length;
};

using Directory = ZipDirectory::Place;

}

// Finds the end record by searching backwards from the end of the file, lets a zip64 end record
// take its place when there is one, and answers a directory range that has been checked against
// the file's layout. walk relies on those checks.
ZipDirectory::Place ZipDirectory::locate(Bytes& source)
{
    // The end record is last in the file except for its own comment, so no more than this much can
    // hold it.
    const Poco::UInt64 tailSize = std::min<Poco::UInt64>(source.size(), END_SIZE + MAX_COMMENT);
    if (tailSize < END_SIZE) refuse("too short for a zip archive");
    const Poco::UInt64 tailStart = source.size() - tailSize;
    std::vector<unsigned char> tail(tailSize);
    source.read(tailStart, tail.data(), tailSize);

    // Starts at the last offset where a whole record fits and includes 0; testing before
    // decrementing keeps the unsigned index from wrapping. With a 22-byte record and a tail of 100
    // bytes, i runs from 78 down to 0.
    for (Poco::UInt64 i = tailSize - END_SIZE + 1; i-- > 0;)
    {
        const unsigned char* record = &tail[i];
        // The signature's bytes may also occur inside a comment, so the record's comment length
        // must reach exactly to the end of the file as well.
        if (le(record, 4) != END_SIGNATURE || i + END_SIZE + le(record + 20, 2) != tailSize) continue;
        const Poco::UInt64 endOffset = tailStart + i;
        if (le(record + 4, 2) != 0 || le(record + 6, 2) != 0 || le(record + 8, 2) != le(record + 10, 2))
        {
            refuse("archive spans several disks");
        }
        Directory directory{le(record + 16, 4), le(record + 12, 4), le(record + 10, 2), endOffset};
        const bool saysZip64 = directory.entries == 0xFFFF || directory.size == 0xFFFFFFFF || directory.offset == 0xFFFFFFFF;
        // Some writers (POCO's among them) add the zip64 records without
        // marking the end record: a locator just before it counts too.
        unsigned char locator[ZIP64_LOCATOR_SIZE];
        // The comma expression reads the locator only when there is room for one before the end
        // record; otherwise the buffer is left unread.
        const bool hasLocator = endOffset >= ZIP64_LOCATOR_SIZE
                                && (source.read(endOffset - ZIP64_LOCATOR_SIZE, locator, sizeof(locator)),
                                    le(locator, 4) == ZIP64_LOCATOR_SIGNATURE);
        if (saysZip64 && !hasLocator) refuse("zip64 locator missing");
        if (hasLocator)
        {
            const Poco::UInt64 locatorOffset = endOffset - ZIP64_LOCATOR_SIZE;
            if (le(locator + 4, 4) != 0 || le(locator + 16, 4) != 1) refuse("zip64 locator missing or for several disks");
            const Poco::UInt64 recordOffset = le(locator + 8, 8);
            // The first test keeps the subtraction in the second from wrapping; together they
            // leave room for the whole fixed part of the record before the locator.
            if (recordOffset > locatorOffset || locatorOffset - recordOffset < ZIP64_END_MIN_SIZE)
            {
                refuse("zip64 end record out of place");
            }
            unsigned char zip64End[ZIP64_END_MIN_SIZE];
            source.read(recordOffset, zip64End, sizeof(zip64End));
            // The record's size field leaves out the 12 bytes of signature and size field itself,
            // so a 56-byte record says 44. Adding 12 must lead exactly to the locator, with no gap
            // between them.
            if (le(zip64End, 4) != ZIP64_END_SIGNATURE || 12 + le(zip64End + 4, 8) != locatorOffset - recordOffset
                || le(zip64End + 16, 4) != 0 || le(zip64End + 20, 4) != 0 || le(zip64End + 24, 8) != le(zip64End + 32, 8))
            {
                refuse("zip64 end record damaged");
            }
            const Directory zip64{le(zip64End + 48, 8), le(zip64End + 40, 8), le(zip64End + 32, 8), recordOffset};
            // Where the end record gives a figure of its own (in full, or cut
            // to its field's width), both must agree.
            const auto agrees = [](Poco::UInt64 own, Poco::UInt64 full, Poco::UInt64 sentinel) {
                // For 70000 entries the 16-bit field may hold 0xFFFF or the cut value 4464 (70000
                // - 65536); anything else is a contradiction.
                return own == sentinel || own == (full & sentinel);
            };
            if (!agrees(directory.entries, zip64.entries, 0xFFFF) || !agrees(directory.size, zip64.size, 0xFFFFFFFF)
                || !agrees(directory.offset, zip64.offset, 0xFFFFFFFF))
            {
                refuse("zip64 end record disagrees with the end record");
            }
            // This also moves end to the zip64 record, which is what follows the directory in such
            // an archive.
            directory = zip64;
        }
        // Offsets count from the start of the file, so bytes put before the archive without
        // adjusting them are refused here too: 100 such bytes make the distance 100 larger than
        // the size.
        if (directory.offset > directory.end || directory.end - directory.offset != directory.size)
        {
            refuse("directory does not end where its end record starts");
        }
        // Bounds the count before anything loops over it. With 46-byte fixed records, a directory
        // of 460 bytes can hold at most 10 entries; dividing avoids an overflowing product.
        if (directory.entries > directory.size / DIRECTORY_ENTRY_SIZE) refuse("more entries than the directory holds");
        return directory;
    }
    refuse("no end record");
}

namespace {

/// Reads the directory in large pieces through Source, for a walk that
/// touches every record once.
class DirectoryReader
{
public:
    DirectoryReader(ZipDirectory::Bytes& source, Poco::UInt64 begin, Poco::UInt64 end): source(source), begin(begin), end(end) {}

    Poco::UInt64 size() const { return source.size(); }

    void read(Poco::UInt64 offset, void* buffer, Poco::UInt64 count)
    {
        if (offset < begin || offset > end || count > end - offset) refuse("directory entry runs past the directory");
        // A request only partly in the buffer refills it from offset on, so a record that
        // straddles two pieces is read again whole.
        if (offset < bufferStart || offset + count > bufferStart + bytes.size())
        {
            // At least count bytes, normally a full chunk, but never past the directory's end; the
            // check above ensures that the cap still leaves count.
            bytes.resize(static_cast<std::size_t>(std::min<Poco::UInt64>(std::max<Poco::UInt64>(READ_CHUNK, count), end - offset)));
            source.read(offset, bytes.data(), bytes.size());
            bufferStart = offset;
        }
        // A zero count may come with an offset just past the buffer, where indexing would be
        // invalid.
        if (count > 0) std::copy_n(&bytes[static_cast<std::size_t>(offset - bufferStart)], count, static_cast<char*>(buffer));
    }

    std::string text(Poco::UInt64 offset, Poco::UInt64 count)
    {
        std::string result(count, '\0');
        if (count > 0) read(offset, &result[0], count);
        return result;
    }

private:
    ZipDirectory::Bytes& source;
    const Poco::UInt64 begin;
    const Poco::UInt64 end;
    std::vector<char> bytes;
    Poco::UInt64 bufferStart = 0;
};

/// Reads the central record at offset into entry; answers where the next one starts.
Poco::UInt64 readDirectoryEntry(DirectoryReader& source, Poco::UInt64 offset, ArchiveEntry& entry,
                                Poco::UInt64& headerOffset, Poco::UInt16& flags)
{
    unsigned char record[DIRECTORY_ENTRY_SIZE];
    source.read(offset, record, sizeof(record));
    if (le(record, 4) != DIRECTORY_ENTRY_SIGNATURE) refuse("directory entry damaged");
    const int host = record[5];
    flags = static_cast<Poco::UInt16>(le(record + 8, 2));
    entry.method = static_cast<Poco::UInt16>(le(record + 10, 2));
    entry.crc = static_cast<Poco::UInt32>(le(record + 16, 4));
    // These 32-bit sizes, like the header offset below, are provisional until the zip64 extra
    // field has been applied, so the checks on sizes have to come after that.
    entry.packedSize = le(record + 20, 4);
    entry.size = le(record + 24, 4);
    const Poco::UInt64 nameLength = le(record + 28, 2);
    const Poco::UInt64 extraLength = le(record + 30, 2);
    const Poco::UInt64 commentLength = le(record + 32, 2);
    const Poco::UInt64 disk = le(record + 34, 2);
    // Unix hosts keep the file mode in the upper half of the external attributes: 0x81A40000 gives
    // 0100644, a regular file whose permission bits are 0644.
    const Poco::UInt64 mode = le(record + 38, 4) >> 16;
    headerOffset = le(record + 42, 4);
    entry.name = source.text(offset + DIRECTORY_ENTRY_SIZE, nameLength);
    const std::string extra = source.text(offset + DIRECTORY_ENTRY_SIZE + nameLength, extraLength);

    if (!isSafeName(entry.name)) refuse("unsafe entry name", entry.name);
    // 0xFFFF is the zip64 marker for a disk number kept elsewhere, so it is let through.
    if (disk != 0 && disk != 0xFFFF) refuse("entry on another disk", entry.name);
    if (flags & (FLAG_ENCRYPTED | FLAG_STRONG_ENCRYPTION)) refuse("encrypted entry", entry.name);
    if (entry.method != METHOD_STORED && entry.method != METHOD_DEFLATED) refuse("unknown compression", entry.name);
    if (host == HOST_UNIX && (mode & S_IFMT) == S_IFLNK) refuse("symbolic link entry", entry.name);
    if (host == HOST_UNIX) entry.unixMode = static_cast<Poco::UInt32>(mode & 07777);
    applyZip64Extra(extra, entry.size, entry.packedSize, &headerOffset, entry.name);
    // Comes before the ratio check, where it also keeps the multiplication by packedSize small.
    if (entry.packedSize > source.size()) refuse("packed size larger than the archive", entry.name);
    if (entry.method == METHOD_STORED && entry.size != entry.packedSize) refuse("stored sizes differ", entry.name);
    if (entry.method == METHOD_DEFLATED && entry.size > entry.packedSize * MAX_DEFLATE_RATIO + 1024)
    {
        refuse("declared size impossible for its packed size", entry.name);
    }
    if (entry.isFolder() && entry.size != 0) refuse("folder entry with content", entry.name);
    // The comment is skipped without being read, so the answer may lie past the directory's end;
    // forEachRecord checks for that.
    return offset + DIRECTORY_ENTRY_SIZE + nameLength + extraLength + commentLength;
}

/// Reads the directory's records in order and hands each to visit (the entry,
/// its local header offset and its flags); the records must fill the
/// directory exactly.
void forEachRecord(DirectoryReader& reader, const Directory& directory, const ZipDirectory::DirectoryVisitor& visit)
{
    Poco::UInt64 offset = directory.offset;
    for (Poco::UInt64 n = 0; n < directory.entries; ++n)
    {
        ArchiveEntry entry;
        Poco::UInt64 headerOffset = 0;
        Poco::UInt16 flags = 0;
        offset = readDirectoryEntry(reader, offset, entry, headerOffset, flags);
        if (offset > directory.end) refuse("directory entry runs past the directory", entry.name);
        // Entries are visited as they are read, so a visitor may already have seen some when a
        // later record is refused. What it gathered counts only once the walk returns normally.
        visit(entry, headerOffset, flags);
    }
    // Together with the check in the loop, this makes the declared count and the directory's size
    // agree to the byte.
    if (offset != directory.end) refuse("directory holds more than its entries");
}

}

// Answers the directory's offset, the point in the file where the bytes ahead of the directory
// end. The stream is closed on return or when visit throws.
Poco::UInt64 ZipDirectory::walkDirectory(const std::string& packageFile, const DirectoryVisitor& visit)
{
    // A plain file stream hands large reads straight to the kernel.
    std::ifstream in(packageFile, std::ios::binary);
    if (!in) throw Poco::OpenFileException("Archive cannot be opened", packageFile);
    Source source(in);
    const Place place = locate(source);
    walk(source, place, visit);
    return place.offset;
}

// place should be what locate answered for these same bytes: its range is not checked against them
// again here, only each record against the range.
void ZipDirectory::walk(Bytes& bytes, const Place& place, const DirectoryVisitor& visit)
{
    DirectoryReader reader(bytes, place.offset, place.end);
    forEachRecord(reader, place, visit);
}

} }
