/*
 * Builds zip archives in memory, field by field. One pass over the entries fills two strings, the
 * local headers with their data and the central directory; the public writers join them in that
 * order and append the end records. Because the local part comes first, its length is also the
 * directory's offset. Claimed sizes, names and extra fields are written as given, without checking
 * that they agree with the data.
 */
#include "support/ZipBytes.h"

#include <Poco/Checksum.h>
#include <Poco/DeflatingStream.h>

#include <sstream>

namespace vt { namespace test {

namespace {

// Appends the low bytes of value, lowest first, as zip wants: 0x04034b50 in 4 bytes becomes 50 4B
// 03 04. Higher bytes are dropped, so 65536 in 2 bytes is written as 0.
void put(std::string& out, Poco::UInt64 value, int bytes)
{
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

/// Midnight of 1 January 1980, the first moment the format can say.
const Poco::UInt64 DOS_TIME_AND_DATE = 0x21u << 16;
/// The attribute that marks a folder entry for readers that look at no mode.
const Poco::UInt64 MSDOS_FOLDER = 0x10;

// The two halves of an archive; count covers only the entries listed in the directory.
struct Built
{
    std::string body;
    std::string directory;
    Poco::UInt64 count = 0;
};

Built build(const std::vector<ZipEntry>& entries)
{
    Built built;
    for (const auto& entry : entries)
    {
        Poco::Checksum crc(Poco::Checksum::TYPE_CRC32);
        // The checksum is taken over the unpacked content, also for deflated entries.
        crc.update(entry.content);
        const std::string data = entry.deflate ? deflateRaw(entry.content) : entry.content;
        // Any negative value means the real size; 0 is a claim like any other.
        const Poco::UInt64 size = entry.declaredSize >= 0 ? static_cast<Poco::UInt64>(entry.declaredSize) : entry.content.size();
        const std::string localName = entry.localName.empty() ? entry.name : entry.localName;
        // Read before this entry is appended, so it points at its local header. After a first
        // stored entry "a" holding "hi" it is 30 + 1 + 2 = 33.
        const Poco::UInt64 offset = built.body.size();
        const int method = entry.deflate ? 8 : 0;
        // The filled field sends readers to the zip64 extra field, which the caller must put in
        // entry.extra.
        const Poco::UInt64 packedField = entry.sizesInExtra ? 0xFFFFFFFF : data.size();
        const Poco::UInt64 sizeField = entry.sizesInExtra ? 0xFFFFFFFF : size;

        put(built.body, 0x04034b50, 4);
        put(built.body, 20, 2);
        put(built.body, 0, 2);
        put(built.body, method, 2);
        put(built.body, DOS_TIME_AND_DATE, 4);
        put(built.body, crc.checksum(), 4);
        put(built.body, packedField, 4);
        put(built.body, sizeField, 4);
        put(built.body, localName.size(), 2);
        put(built.body, entry.extra.size(), 2);
        built.body += localName + entry.extra + data;
        // The entry's bytes stay in the body, so later offsets still count them.
        if (!entry.inDirectory) continue;

        put(built.directory, 0x02014b50, 4);
        // The high byte, 3, means Unix: it tells readers to look for a file mode in the attributes
        // below.
        put(built.directory, 0x031E, 2);
        put(built.directory, 20, 2);
        put(built.directory, 0, 2);
        put(built.directory, method, 2);
        put(built.directory, DOS_TIME_AND_DATE, 4);
        put(built.directory, crc.checksum(), 4);
        put(built.directory, packedField, 4);
        put(built.directory, sizeField, 4);
        put(built.directory, entry.name.size(), 2);
        put(built.directory, entry.extra.size(), 2);
        put(built.directory, 0, 2);
        put(built.directory, 0, 2);
        put(built.directory, 0, 2);
        const bool folder = !entry.name.empty() && entry.name.back() == '/';
        // The mode takes the upper 16 bits: 0100644 gives 0x81A40000, and a folder name adds 0x10.
        put(built.directory, (Poco::UInt64(entry.mode) << 16) | (folder ? MSDOS_FOLDER : 0), 4);
        put(built.directory, offset, 4);
        built.directory += entry.name + entry.extra;
        ++built.count;
    }
    return built;
}

void putEnd(std::string& out, Poco::UInt64 count, Poco::UInt64 directorySize, Poco::UInt64 directoryOffset)
{
    put(out, 0x06054b50, 4);
    put(out, 0, 4);
    // Written twice: entries on this disk, then entries in total.
    put(out, count, 2);
    put(out, count, 2);
    put(out, directorySize, 4);
    put(out, directoryOffset, 4);
    put(out, 0, 2);
}

}

std::string zip64Field(const std::vector<Poco::UInt64>& values)
{
    std::string field;
    put(field, 0x0001, 2);
    // The length leaves out the 4 bytes of id and length: two values give 16, in a field of 20
    // bytes.
    put(field, 8 * values.size(), 2);
    for (const Poco::UInt64 value : values) put(field, value, 8);
    return field;
}

ZipEntry symbolicLink(const std::string& name, const std::string& target)
{
    ZipEntry entry(name, target);
    // The type bits 0120000 mark a link; its target is stored as the entry's content.
    entry.mode = 0120777;
    return entry;
}

std::string zipBytes(const std::vector<ZipEntry>& entries)
{
    Built built = build(entries);
    std::string out = built.body + built.directory;
    putEnd(out, built.count, built.directory.size(), built.body.size());
    return out;
}

std::string zip64Bytes(const std::vector<ZipEntry>& entries, Poco::UInt64 entryCount, Poco::UInt64 directorySize,
                       bool markedInEndRecord)
{
    Built built = build(entries);
    std::string out = built.body + built.directory;
    // The locator further down needs the place where the zip64 end record starts.
    const Poco::UInt64 recordOffset = out.size();
    put(out, 0x06064b50, 4);
    // Counts the bytes after this field: 2 + 2 + 4 + 4 + 4 * 8 = 44.
    put(out, 44, 8);
    put(out, 45, 2);
    put(out, 45, 2);
    put(out, 0, 4);
    put(out, 0, 4);
    // The count and directory size are the caller's claims; the offset after them is the real one.
    put(out, entryCount, 8);
    put(out, entryCount, 8);
    put(out, directorySize, 8);
    put(out, built.body.size(), 8);
    put(out, 0x07064b50, 4);
    put(out, 0, 4);
    put(out, recordOffset, 8);
    put(out, 1, 4);
    // Unmarked, the end record gives its own figures, as POCO writes it.
    if (markedInEndRecord) putEnd(out, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF);
    else putEnd(out, built.count, built.directory.size(), built.body.size());
    return out;
}

std::string deflateRaw(const std::string& content)
{
    std::ostringstream packed;
    // Negative window bits make zlib leave out its header and trailer.
    Poco::DeflatingOutputStream deflater(packed, -15, 9);
    deflater << content;
    // Closing writes out the last compressed bytes, so it must come before the string is read.
    deflater.close();
    return packed.str();
}

} }
