#include "vtupdater/PackageArchive.h"

#include "vtupdater/ZipRecords.h"

#include <Poco/Exception.h>
#include <Poco/FileStream.h>

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <set>

namespace vt { namespace updater {

namespace {

using namespace zip;

// Also the largest count handed to zlib at once, so it must fit the uInt casts below.
const std::size_t COPY_CHUNK = 256 * 1024;

/// The archive stream with bounds checks on every read.
class Source
{
public:
    // The length is measured once and every later bound rests on it, so the archive must not
    // change while a Source is in use.
    explicit Source(std::istream& in): in(in)
    {
        in.seekg(0, std::ios::end);
        const std::streamoff end = in.tellg();
        if (end < 0) throw Poco::ReadFileException("Archive cannot be read");
        length = static_cast<Poco::UInt64>(end);
    }

    Poco::UInt64 size() const { return length; }

    void read(Poco::UInt64 offset, void* buffer, Poco::UInt64 count)
    {
        // Compared by subtraction because offset + count could wrap around. With length 100,
        // offset 90 and count 20, only 10 bytes remain and the read is refused.
        if (offset > length || count > length - offset) refuse("record runs past the end of the file");
        // A failed read leaves the stream's fail bit set, and seekg would then do nothing.
        in.clear();
        in.seekg(static_cast<std::streamoff>(offset));
        in.read(static_cast<char*>(buffer), static_cast<std::streamsize>(count));
        if (static_cast<Poco::UInt64>(in.gcount()) != count) throw Poco::ReadFileException("Archive cannot be read");
    }

    std::string text(Poco::UInt64 offset, Poco::UInt64 count)
    {
        std::string result(count, '\0');
        if (count > 0) read(offset, &result[0], count);
        return result;
    }

private:
    std::istream& in;
    Poco::UInt64 length;
};

// In the form locateDirectory returns, offset + size equals end, and end lies within the file.
struct Directory
{
    Poco::UInt64 offset;
    Poco::UInt64 size;
    Poco::UInt64 entries;
    Poco::UInt64 end;  ///< where the records after the directory start
};

/// Finds the end record (which must close the file exactly) and, when it
/// says so, its zip64 form; their figures must fit the file.
Directory locateDirectory(Source& source)
{
    // A comment may follow the end record, so the record can start only within this many bytes of
    // the end.
    const Poco::UInt64 tailSize = std::min<Poco::UInt64>(source.size(), END_SIZE + MAX_COMMENT);
    if (tailSize < END_SIZE) refuse("too short for a zip archive");
    const Poco::UInt64 tailStart = source.size() - tailSize;
    std::vector<unsigned char> tail(tailSize);
    source.read(tailStart, tail.data(), tailSize);

    // Runs backwards from the last position that leaves room for a whole record down to 0. The
    // decrement sits in the condition because i is unsigned: when tailSize equals END_SIZE, i
    // starts at 1 and the body runs once with 0.
    for (Poco::UInt64 i = tailSize - END_SIZE + 1; i-- > 0;)
    {
        const unsigned char* record = &tail[i];
        // The signature may also turn up by chance in other bytes, so the comment length must lead
        // exactly to the end of the file. With a 22-byte record and a 100-byte comment in a tail
        // of 122 bytes, only i = 0 fits.
        if (le(record, 4) != END_SIGNATURE || i + END_SIZE + le(record + 20, 2) != tailSize) continue;
        const Poco::UInt64 endOffset = tailStart + i;
        if (le(record + 4, 2) != 0 || le(record + 6, 2) != 0 || le(record + 8, 2) != le(record + 10, 2))
        {
            refuse("archive spans several disks");
        }
        Directory directory{le(record + 16, 4), le(record + 12, 4), le(record + 10, 2), endOffset};
        // A single field at its maximum is enough to switch, and then all three figures come from
        // the zip64 record. An archive of exactly 65535 entries therefore needs one as well.
        const bool zip64 = directory.entries == 0xFFFF || directory.size == 0xFFFFFFFF || directory.offset == 0xFFFFFFFF;
        if (zip64)
        {
            if (endOffset < ZIP64_LOCATOR_SIZE) refuse("zip64 locator missing");
            const Poco::UInt64 locatorOffset = endOffset - ZIP64_LOCATOR_SIZE;
            unsigned char locator[ZIP64_LOCATOR_SIZE];
            source.read(locatorOffset, locator, sizeof(locator));
            if (le(locator, 4) != ZIP64_LOCATOR_SIGNATURE || le(locator + 4, 4) != 0 || le(locator + 16, 4) != 1)
            {
                refuse("zip64 locator missing or for several disks");
            }
            const Poco::UInt64 recordOffset = le(locator + 8, 8);
            // The first comparison keeps the subtraction in the second from wrapping.
            if (recordOffset > locatorOffset || locatorOffset - recordOffset < ZIP64_END_MIN_SIZE)
            {
                refuse("zip64 end record out of place");
            }
            unsigned char zip64End[ZIP64_END_MIN_SIZE];
            source.read(recordOffset, zip64End, sizeof(zip64End));
            // The size stored in the record leaves out its own first 12 bytes, the signature and
            // the size field. A 56-byte record therefore states 44, and must end where the locator
            // starts.
            if (le(zip64End, 4) != ZIP64_END_SIGNATURE || 12 + le(zip64End + 4, 8) != locatorOffset - recordOffset
                || le(zip64End + 16, 4) != 0 || le(zip64End + 20, 4) != 0 || le(zip64End + 24, 8) != le(zip64End + 32, 8))
            {
                refuse("zip64 end record damaged");
            }
            directory = Directory{le(zip64End + 48, 8), le(zip64End + 40, 8), le(zip64End + 32, 8), recordOffset};
        }
        // For a directory at 1000 with size 200, end must be 1200. Bytes put in front of a
        // finished archive shift end but not the stored offset, so such a file is refused.
        if (directory.offset > directory.end || directory.end - directory.offset != directory.size)
        {
            refuse("directory does not end where its end record starts");
        }
        // Bounds the walk before it starts; dividing avoids a product that could wrap. At 46 bytes
        // for the smallest record, a directory of 460 bytes can hold at most 10.
        if (directory.entries > directory.size / DIRECTORY_ENTRY_SIZE) refuse("more entries than the directory holds");
        return directory;
    }
    // Nothing is returned after this call, so refuse has to leave by throwing.
    refuse("no end record");
}

// The bytes one entry takes up, local header included. readEntries lines these ranges up to find
// gaps and overlaps.
struct Layout
{
    Poco::UInt64 headerOffset;
    Poco::UInt64 end;  ///< after the data and its descriptor
};

/// Reads the directory in large pieces through Source, for a walk that
/// touches every record once.
class DirectoryReader
{
public:
    DirectoryReader(Source& source, Poco::UInt64 begin, Poco::UInt64 end): source(source), begin(begin), end(end) {}

    // The size of the whole archive, not of the directory: readDirectoryEntry compares packed
    // sizes with it.
    Poco::UInt64 size() const { return source.size(); }

    void read(Poco::UInt64 offset, void* buffer, Poco::UInt64 count)
    {
        if (offset < begin || offset > end || count > end - offset) refuse("directory entry runs past the directory");
        if (offset < bufferStart || offset + count > bufferStart + bytes.size())
        {
            // The refill starts at offset, so a record that crosses the edge of the old buffer is
            // read again from its own start. It covers at least count bytes, even when that
            // exceeds the chunk, and stops at the end of the directory.
            bytes.resize(static_cast<std::size_t>(std::min<Poco::UInt64>(std::max<Poco::UInt64>(COPY_CHUNK, count), end - offset)));
            source.read(offset, bytes.data(), bytes.size());
            bufferStart = offset;
        }
        if (count > 0) std::copy_n(&bytes[static_cast<std::size_t>(offset - bufferStart)], count, static_cast<char*>(buffer));
    }

    std::string text(Poco::UInt64 offset, Poco::UInt64 count)
    {
        std::string result(count, '\0');
        if (count > 0) read(offset, &result[0], count);
        return result;
    }

private:
    Source& source;
    const Poco::UInt64 begin;
    const Poco::UInt64 end;
    std::vector<char> bytes;
    Poco::UInt64 bufferStart = 0;
};

/// Reads the central record at offset into entry; answers where the next one starts.
template <class Reader>
Poco::UInt64 readDirectoryEntry(Reader& source, Poco::UInt64 offset, ArchiveEntry& entry, Poco::UInt64& headerOffset,
                                Poco::UInt16& flags)
{
    unsigned char record[DIRECTORY_ENTRY_SIZE];
    // Reader is Source or DirectoryReader; both offer the same size, read and text.
    source.read(offset, record, sizeof(record));
    if (le(record, 4) != DIRECTORY_ENTRY_SIGNATURE) refuse("directory entry damaged");
    const int host = record[5];
    flags = static_cast<Poco::UInt16>(le(record + 8, 2));
    entry.method = static_cast<Poco::UInt16>(le(record + 10, 2));
    entry.crc = static_cast<Poco::UInt32>(le(record + 16, 4));
    entry.packedSize = le(record + 20, 4);
    entry.size = le(record + 24, 4);
    const Poco::UInt64 nameLength = le(record + 28, 2);
    const Poco::UInt64 extraLength = le(record + 30, 2);
    const Poco::UInt64 commentLength = le(record + 32, 2);
    const Poco::UInt64 disk = le(record + 34, 2);
    // The upper half holds a Unix file mode only when the host byte says the entry was made on
    // Unix, which is why the link test below looks at both.
    const Poco::UInt64 mode = le(record + 38, 4) >> 16;
    headerOffset = le(record + 42, 4);
    entry.name = source.text(offset + DIRECTORY_ENTRY_SIZE, nameLength);
    const std::string extra = source.text(offset + DIRECTORY_ENTRY_SIZE + nameLength, extraLength);

    if (!isSafeName(entry.name)) refuse("unsafe entry name", entry.name);
    if (disk != 0 && disk != 0xFFFF) refuse("entry on another disk", entry.name);
    if (flags & (FLAG_ENCRYPTED | FLAG_STRONG_ENCRYPTION)) refuse("encrypted entry", entry.name);
    if (entry.method != METHOD_STORED && entry.method != METHOD_DEFLATED) refuse("unknown compression", entry.name);
    if (host == HOST_UNIX && (mode & S_IFMT) == S_IFLNK) refuse("symbolic link entry", entry.name);
    // Has to come before the size checks: until it has run, a 32-bit field may hold only the
    // marker that sends the reader to the extra data.
    applyZip64Extra(extra, entry.size, entry.packedSize, &headerOffset, entry.name);
    // Also bounds the factor in the deflate test below, whose product could otherwise wrap.
    if (entry.packedSize > source.size()) refuse("packed size larger than the archive", entry.name);
    if (entry.method == METHOD_STORED && entry.size != entry.packedSize) refuse("stored sizes differ", entry.name);
    if (entry.method == METHOD_DEFLATED && entry.size > entry.packedSize * MAX_DEFLATE_RATIO + 1024)
    {
        refuse("declared size impossible for its packed size", entry.name);
    }
    // Only the unpacked size must be zero; a deflated folder entry may still have a few packed
    // bytes.
    if (entry.isFolder() && entry.size != 0) refuse("folder entry with content", entry.name);
    // The comment is skipped unread, and this offset may lie past the directory, so the caller has
    // to check it.
    return offset + DIRECTORY_ENTRY_SIZE + nameLength + extraLength + commentLength;
}

/// Checks the local header of entry against the directory and answers the
/// byte range the entry occupies.
Layout checkLocalHeader(Source& source, ArchiveEntry& entry, Poco::UInt64 headerOffset, Poco::UInt16 flags, bool zip64)
{
    unsigned char header[LOCAL_HEADER_SIZE];
    source.read(headerOffset, header, sizeof(header));
    const Poco::UInt64 nameLength = le(header + 26, 2);
    const Poco::UInt64 extraLength = le(header + 28, 2);
    if (le(header, 4) != LOCAL_HEADER_SIGNATURE || le(header + 6, 2) != flags || le(header + 8, 2) != entry.method)
    {
        refuse("local header disagrees with the directory", entry.name);
    }
    if (source.text(headerOffset + LOCAL_HEADER_SIZE, nameLength) != entry.name)
    {
        refuse("local header names another entry", entry.name);
    }
    // The local extra data has its own length, which may differ from the one in the directory. The
    // start of the data can therefore be worked out only from this header.
    const std::string extra = source.text(headerOffset + LOCAL_HEADER_SIZE + nameLength, extraLength);
    Poco::UInt64 size = le(header + 22, 4);
    Poco::UInt64 packedSize = le(header + 18, 4);
    const Poco::UInt64 crc = le(header + 14, 4);
    const bool deferred = (flags & FLAG_DATA_DESCRIPTOR) != 0;
    // A writer that did not know the figures yet leaves all three zero and puts them after the
    // data, where they are checked below. If even one is set, all of them must match the
    // directory.
    if (!(deferred && size == 0 && packedSize == 0 && crc == 0))
    {
        applyZip64Extra(extra, size, packedSize, nullptr, entry.name);
        if (size != entry.size || packedSize != entry.packedSize || crc != entry.crc)
        {
            refuse("local header sizes disagree with the directory", entry.name);
        }
    }
    entry.dataOffset = headerOffset + LOCAL_HEADER_SIZE + nameLength + extraLength;
    if (entry.dataOffset > source.size() || entry.packedSize > source.size() - entry.dataOffset)
    {
        refuse("entry data runs past the end of the file", entry.name);
    }
    Poco::UInt64 end = entry.dataOffset + entry.packedSize;
    if (deferred)
    {
        // The descriptor: an optional signature, the CRC, then both sizes.
        unsigned char first[4];
        source.read(end, first, sizeof(first));
        const Poco::UInt64 signature = le(first, 4) == DATA_DESCRIPTOR_SIGNATURE ? 4 : 0;
        // The sizes are 4 bytes each, or 8 with zip64. The descriptor is thus 12 or 20 bytes long,
        // and 4 more with the signature.
        const Poco::UInt64 sizes = zip64 ? 16 : 8;
        std::vector<unsigned char> descriptor(4 + sizes);
        source.read(end + signature, descriptor.data(), descriptor.size());
        const int width = zip64 ? 8 : 4;
        if (le(descriptor.data(), 4) != entry.crc || le(&descriptor[4], width) != entry.packedSize
            || le(&descriptor[4 + width], width) != entry.size)
        {
            refuse("data descriptor disagrees with the directory", entry.name);
        }
        // The next local header starts after the descriptor, so leaving it out would show up as a
        // gap in readEntries.
        end += signature + descriptor.size();
    }
    return Layout{headerOffset, end};
}

/// Reads the directory's records in order and hands each to visit (the entry,
/// which visit may complete, its local header offset and its flags); the
/// records must fill the directory exactly.
template <class Reader, class Visitor>
void forEachRecord(Reader& reader, const Directory& directory, const Visitor& visit)
{
    Poco::UInt64 offset = directory.offset;
    for (Poco::UInt64 n = 0; n < directory.entries; ++n)
    {
        ArchiveEntry entry;
        Poco::UInt64 headerOffset = 0;
        Poco::UInt16 flags = 0;
        offset = readDirectoryEntry(reader, offset, entry, headerOffset, flags);
        // Source is bounded by the file, not by the directory, so a record read through it can
        // overrun. Visit has by now seen the earlier entries, so what it gathered counts only once
        // the whole walk has ended without a throw.
        if (offset > directory.end) refuse("directory entry runs past the directory", entry.name);
        visit(entry, headerOffset, flags);
    }
    if (offset != directory.end) refuse("directory holds more than its entries");
}

/// Names must be unique, and no file may stand where another entry needs a folder.
void checkNames(const std::vector<ArchiveEntry>& entries)
{
    std::set<std::string> files;
    std::set<std::string> names;
    for (const auto& entry : entries)
    {
        // Without its slash, a folder "a/" clashes with a file "a" as well as with a second "a/".
        const std::string bare = entry.isFolder() ? entry.name.substr(0, entry.name.size() - 1) : entry.name;
        if (!names.insert(bare).second) refuse("entry name occurs twice", entry.name);
        if (!entry.isFolder()) files.insert(bare);
    }
    for (const auto& entry : entries)
    {
        // Tests each parent: for "a/b/c.txt" these are "a" and "a/b". The slash that ends a
        // folder's own name is left out. The set of files is complete before this loop, so the
        // order of the entries does not matter.
        for (std::size_t slash = entry.name.find('/'); slash != std::string::npos && slash + 1 < entry.name.size();
             slash = entry.name.find('/', slash + 1))
        {
            if (files.count(entry.name.substr(0, slash))) refuse("a file stands where a folder must be", entry.name);
        }
    }
}

/// Data read back is limited to the entry's packed bytes.
class PackedReader
{
public:
    PackedReader(std::istream& in, const ArchiveEntry& entry): in(in), left(entry.packedSize)
    {
        in.clear();
        in.seekg(static_cast<std::streamoff>(entry.dataOffset));
    }

    std::size_t read(char* buffer, std::size_t capacity)
    {
        const std::size_t wanted = static_cast<std::size_t>(std::min<Poco::UInt64>(left, capacity));
        if (wanted == 0) return 0;
        in.read(buffer, static_cast<std::streamsize>(wanted));
        const auto got = static_cast<std::size_t>(in.gcount());
        // As a short read throws, an answer of 0 for a non-empty buffer means that the packed
        // bytes are used up.
        if (got != wanted) throw Poco::ReadFileException("Archive cannot be read");
        left -= got;
        return got;
    }

private:
    std::istream& in;
    Poco::UInt64 left;
};

/// Counts what is written, checks it against the declaration and passes it on.
class CheckedOutput
{
public:
    CheckedOutput(const ArchiveEntry& entry, std::ostream& out): entry(entry), out(out) {}

    void write(const char* data, std::size_t count)
    {
        // Tested before writing, so out is not given more than the declared size, and written
        // stays at or below entry.size, which keeps the subtraction from wrapping. With size 100
        // and 90 written, a piece of 20 is refused whole.
        if (count > entry.size - written) refuse("entry unpacks to more than it declares", entry.name);
        written += count;
        crc = ::crc32(crc, reinterpret_cast<const Bytef*>(data), static_cast<uInt>(count));
        out.write(data, static_cast<std::streamsize>(count));
        if (!out) throw Poco::WriteFileException("Cannot write the unpacked entry", entry.name);
    }

    void finish() const
    {
        // Content that is too short or has the wrong CRC shows only here, after the bytes have
        // gone out. A caller has to discard its output when this throws.
        if (written != entry.size || crc != entry.crc) refuse("entry content differs from its declaration", entry.name);
    }

private:
    const ArchiveEntry& entry;
    std::ostream& out;
    Poco::UInt64 written = 0;
    uLong crc = ::crc32(0L, Z_NULL, 0);
};

void inflateEntry(PackedReader& reader, CheckedOutput& output, const std::string& name)
{
    z_stream stream = {};
    // Negative window bits select raw deflate data, without the zlib header and trailer, which is
    // how zip stores it.
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) throw Poco::RuntimeException("Cannot start unpacking", name);
    std::vector<char> input(COPY_CHUNK);
    std::vector<char> result(COPY_CHUNK);
    int status = Z_OK;
    try
    {
        while (status != Z_STREAM_END)
        {
            // Input is refilled only once it is used up, because a round may also end with a full
            // output buffer and input left over.
            if (stream.avail_in == 0)
            {
                stream.avail_in = static_cast<uInt>(reader.read(input.data(), input.size()));
                stream.next_in = reinterpret_cast<Bytef*>(input.data());
                if (stream.avail_in == 0) refuse("deflated data ends early", name);
            }
            stream.next_out = reinterpret_cast<Bytef*>(result.data());
            stream.avail_out = static_cast<uInt>(result.size());
            status = inflate(&stream, Z_NO_FLUSH);
            if (status != Z_OK && status != Z_STREAM_END) refuse("deflated data damaged", name);
            // The round that reports the end of the stream can still deliver bytes, so they are
            // written before the loop tests status. With 262000 of 262144 bytes still free, 144
            // are written.
            output.write(result.data(), result.size() - stream.avail_out);
        }
    }
    catch (...)
    {
        // Frees zlib's state when reading, refusing or writing throws; the call after the loop
        // does so on the normal path.
        inflateEnd(&stream);
        throw;
    }
    inflateEnd(&stream);
}

}

std::vector<ArchiveEntry> PackageArchive::readEntries(std::istream& in)
{
    Source source(in);
    const Directory directory = locateDirectory(source);
    std::vector<ArchiveEntry> entries;
    std::vector<Layout> layout;
    forEachRecord(source, directory, [&](ArchiveEntry& entry, Poco::UInt64 headerOffset, Poco::UInt16 flags) {
        // The sizes are already resolved from the extra data here, so the values themselves decide
        // how wide the descriptor's fields are.
        const bool entryZip64 = entry.size >= 0xFFFFFFFF || entry.packedSize >= 0xFFFFFFFF;
        layout.push_back(checkLocalHeader(source, entry, headerOffset, flags, entryZip64));
        // Stored after the header check because that check fills in dataOffset, and the vector
        // keeps a copy.
        entries.push_back(entry);
    });
    checkNames(entries);

    // The entries must fill the file from its start up to the directory, so
    // that nothing lies between them that another reader could take for an entry.
    std::sort(layout.begin(), layout.end(), [](const Layout& a, const Layout& b) { return a.headerOffset < b.headerOffset; });
    // Entries at 0 to 150 and 150 to 400 need a directory at 400. An overlap breaks the chain just
    // as a gap does, and an archive without entries must have its directory at 0.
    Poco::UInt64 expected = 0;
    for (const auto& range : layout)
    {
        if (range.headerOffset != expected) refuse("data outside the entries of the directory");
        expected = range.end;
    }
    if (expected != directory.offset) refuse("data outside the entries of the directory");
    return entries;
}

std::vector<ArchiveEntry> PackageArchive::readEntries(const std::string& packageFile)
{
    Poco::FileInputStream in(packageFile, std::ios::binary);
    return readEntries(in);
}

Poco::UInt64 PackageArchive::walkDirectory(const std::string& packageFile, const DirectoryVisitor& visit)
{
    // A plain file stream hands large reads straight to the kernel.
    std::ifstream in(packageFile, std::ios::binary);
    // A standard file stream does not throw when opening fails, so it has to be asked.
    if (!in) throw Poco::OpenFileException("Archive cannot be opened", packageFile);
    Source source(in);
    const Directory directory = locateDirectory(source);
    DirectoryReader reader(source, directory.offset, directory.end);
    forEachRecord(reader, directory, visit);
    return directory.offset;
}

void PackageArchive::copyEntry(std::istream& in, const ArchiveEntry& entry, std::ostream& out)
{
    PackedReader reader(in, entry);
    CheckedOutput output(entry, out);
    // Whatever is not stored is taken as deflated, which relies on readDirectoryEntry having let
    // only these two methods through.
    if (entry.method == METHOD_STORED)
    {
        std::vector<char> buffer(COPY_CHUNK);
        for (std::size_t n; (n = reader.read(buffer.data(), buffer.size())) > 0;) output.write(buffer.data(), n);
    }
    else
    {
        inflateEntry(reader, output, entry.name);
    }
    output.finish();
}

} }
