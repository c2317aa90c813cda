// A package's directory, read from the server's ranges.
#include "vtupdater/download/RemoteDirectory.h"

#include "vtupdater/unpack/ZipRecords.h"

#include <Poco/Exception.h>

#include <algorithm>
#include <cstring>

namespace vt { namespace updater {

namespace {

/// The package's last bytes as the server sent them, one contiguous piece
/// that grows towards the start when a read needs more.
class HeldBytes : public ZipDirectory::Bytes
{
public:
    HeldBytes(RemoteDirectory::Ranges& ranges, RemoteDirectory::Piece tail, Poco::UInt64 most):
        ranges(ranges), held(std::move(tail)), most(most)
    {
    }

    Poco::UInt64 size() const override { return held.total; }

    void read(Poco::UInt64 offset, void* buffer, Poco::UInt64 count) override
    {
        if (offset > held.total || count > held.total - offset) zip::refuse("record runs past the end of the file");
        holdFrom(offset);
        if (count > 0) std::memcpy(buffer, held.bytes.data() + (offset - held.first), count);
    }

    /// Makes sure the bytes from offset to the end are held: one request for
    /// what is missing, within the bound.
    void holdFrom(Poco::UInt64 offset)
    {
        if (offset >= held.first) return;
        if (held.total - offset > most) zip::refuse("directory larger than the bound for it");
        const Poco::UInt64 count = held.first - offset;
        RemoteDirectory::Piece before = ranges.bytesAt(offset, count);
        if (before.first != offset || before.bytes.size() != count || before.total != held.total)
        {
            zip::refuse("the server sent another range than asked for");
        }
        held.bytes.insert(0, before.bytes);
        held.first = offset;
    }

private:
    RemoteDirectory::Ranges& ranges;
    RemoteDirectory::Piece held;
    const Poco::UInt64 most;
};

}

std::vector<RemoteDirectory::Entry> RemoteDirectory::read(Ranges& ranges, Poco::Int64 declaredSize)
{
    Piece tail = ranges.lastBytes(TAIL_BYTES);
    const Poco::UInt64 expectedFirst = tail.total > TAIL_BYTES ? tail.total - TAIL_BYTES : 0;
    if (tail.total == 0 || tail.first != expectedFirst || tail.bytes.size() != tail.total - tail.first)
    {
        zip::refuse("the server sent another range than asked for");
    }
    // The directory is part of the package: never more than the package
    // is said to be, nor than the bound.
    Poco::UInt64 most = std::min(tail.total, TAIL_BYTES + MAX_DIRECTORY_BYTES);
    if (declaredSize > 0) most = std::min(most, static_cast<Poco::UInt64>(declaredSize));
    HeldBytes bytes(ranges, std::move(tail), std::max(most, TAIL_BYTES));

    const ZipDirectory::Place place = ZipDirectory::locate(bytes);
    if (place.size > most) zip::refuse("directory larger than the package");
    // Every entry's local header comes before the directory.
    if (place.offset / zip::LOCAL_HEADER_SIZE < place.entries) zip::refuse("directory leaves no room for its entries");
    // One request for the directory's bytes that the tail lacks.
    bytes.holdFrom(place.offset);
    std::vector<Entry> entries;
    ZipDirectory::walk(bytes, place, [&](const ArchiveEntry& archived, Poco::UInt64 headerOffset, Poco::UInt16 flags) {
        Entry entry;
        entry.flags = flags;
        static_cast<ArchiveEntry&>(entry) = archived;
        entry.headerOffset = headerOffset;
        entries.push_back(std::move(entry));
    });
    // Each entry runs up to the next local header; the last one up to the directory.
    std::vector<Poco::UInt64> starts;
    starts.reserve(entries.size());
    for (const auto& entry : entries) starts.push_back(entry.headerOffset);
    std::sort(starts.begin(), starts.end());
    for (auto& entry : entries)
    {
        const auto next = std::upper_bound(starts.begin(), starts.end(), entry.headerOffset);
        entry.endOffset = next != starts.end() ? *next : place.offset;
    }
    return entries;
}

} }
