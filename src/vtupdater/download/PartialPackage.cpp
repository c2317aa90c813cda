// A zip of some of a package's entries, fetched from the server by ranges.
#include "vtupdater/download/PartialPackage.h"

#include "vtupdater/unpack/ZipRecords.h"

#include <Poco/BinaryWriter.h>
#include <Poco/Exception.h>

#include <sys/stat.h>

namespace vt { namespace updater {

namespace {

/// What the 32-bit fields of a zip without zip64 records can hold.
const Poco::UInt64 MOST_32 = 0xFFFFFFFEu;
// One below 0xFFFF, because a zip reader takes that value in a 16-bit count as a sign that zip64
// records hold the real number.
const std::size_t MOST_ENTRIES = 0xFFFE;

}

PartialPackage::PartialPackage(std::vector<RemoteDirectory::Entry> chosen): entries(std::move(chosen))
{
    if (entries.size() > MOST_ENTRIES) zip::refuse("too many entries for a partial package");
    Poco::UInt64 lastEnd = 0;
    for (const auto& entry : entries)
    {
        // An entry may start exactly where the previous one ended, but not before. The second test
        // rules out empty and reversed spans, so the unsigned subtraction below cannot wrap round.
        if (entry.headerOffset < lastEnd || entry.endOffset <= entry.headerOffset) zip::refuse("entries overlap", entry.name);
        if (entry.size > MOST_32 || entry.packedSize > MOST_32) zip::refuse("entry too large for a partial package", entry.name);
        const Poco::UInt64 count = entry.endOffset - entry.headerOffset;
        // Entries at 0 to 100 and 100 to 250 become the one span {0, 250}; a third at 400 to 450
        // then opens {400, 50}, and bytes ends at 300.
        if (!spans.empty() && spans.back().first + spans.back().count == entry.headerOffset)
        {
            spans.back().count += count;
        }
        else
        {
            spans.push_back({entry.headerOffset, count});
        }
        bytes += count;
        lastEnd = entry.endOffset;
    }
    // With the sum bounded here, the offsets that writeDirectory() adds up from the same spans fit
    // their 32-bit fields, so its casts lose nothing.
    if (bytes > MOST_32) zip::refuse("entries too large for a partial package");
}

const std::vector<RemoteDirectory::Span>& PartialPackage::ranges() const
{
    return spans;
}

Poco::UInt64 PartialPackage::entryBytes() const
{
    return bytes;
}

void PartialPackage::writeDirectory(std::ostream& out) const
{
    Poco::BinaryWriter writer(out, Poco::BinaryWriter::LITTLE_ENDIAN_BYTE_ORDER);
    // Offsets are those in this file, not in the package, since the fetched ranges lie end to end:
    // entries at 0 to 100 and 400 to 450 get 0 and 100. The caller must therefore have put exactly
    // entryBytes() bytes before the directory.
    Poco::UInt64 offset = 0;
    Poco::UInt64 directorySize = 0;
    for (const auto& entry : entries)
    {
        const Poco::UInt32 type = entry.isFolder() ? S_IFDIR : S_IFREG;
        writer << zip::DIRECTORY_ENTRY_SIGNATURE;
        // The host in the high byte tells a reader that the upper half of the external attributes,
        // written below, is a Unix mode.
        writer << static_cast<Poco::UInt16>((zip::HOST_UNIX << 8) | 20) << static_cast<Poco::UInt16>(20);
        writer << entry.flags << entry.method;
        // The time is the local header's business; nothing here reads it.
        writer << static_cast<Poco::UInt16>(0) << static_cast<Poco::UInt16>(0x21);
        writer << entry.crc << static_cast<Poco::UInt32>(entry.packedSize) << static_cast<Poco::UInt32>(entry.size);
        writer << static_cast<Poco::UInt16>(entry.name.size()) << static_cast<Poco::UInt16>(0)
               << static_cast<Poco::UInt16>(0);
        writer << static_cast<Poco::UInt16>(0) << static_cast<Poco::UInt16>(0);
        writer << static_cast<Poco::UInt32>((type | entry.unixMode) << 16);
        writer << static_cast<Poco::UInt32>(offset);
        writer.writeRaw(entry.name);
        offset += entry.endOffset - entry.headerOffset;
        // Extra field and comment are written with length zero, so a record is its fixed part and
        // its name.
        directorySize += zip::DIRECTORY_ENTRY_SIZE + entry.name.size();
    }
    writer << zip::END_SIGNATURE << static_cast<Poco::UInt16>(0) << static_cast<Poco::UInt16>(0);
    writer << static_cast<Poco::UInt16>(entries.size()) << static_cast<Poco::UInt16>(entries.size());
    // After the loop offset equals entryBytes(), which is where the directory starts.
    writer << static_cast<Poco::UInt32>(directorySize) << static_cast<Poco::UInt32>(offset);
    writer << static_cast<Poco::UInt16>(0);
    writer.flush();
}

} }
