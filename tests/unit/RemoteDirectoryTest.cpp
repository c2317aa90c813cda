// A package's directory read from ranges of it: the same entries as the
// directory of the file, in one request or two, and nothing past its bounds.

#include "vtupdater/download/RemoteDirectory.h"
#include "vtupdater/unpack/ZipDirectory.h"

#include "support/ZipBytes.h"
#include "vtutil/FileTools.h"

#include <Poco/Exception.h>
#include <Poco/TemporaryFile.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

using vt::test::ZipEntry;
using vt::updater::RemoteDirectory;

/// Serves ranges of an archive held in memory, as a server that keeps to them does.
class ArchiveRanges : public RemoteDirectory::Ranges
{
public:
    explicit ArchiveRanges(std::string archive): archive(std::move(archive)) {}

    // Asking for more than the archive holds gives all of it from offset 0. Without that case the
    // unsigned subtraction would wrap around to a huge offset.
    RemoteDirectory::Piece lastBytes(Poco::UInt64 count) override
    {
        const Poco::UInt64 size = archive.size();
        const Poco::UInt64 first = size > count ? size - count : 0;
        return piece(first, size - first);
    }

    RemoteDirectory::Piece bytesAt(Poco::UInt64 first, Poco::UInt64 count) override { return piece(first, count); }

    // Offset and length of each request, in order. The tests count these, and piece tells the
    // first request from later ones by them.
    std::vector<std::pair<Poco::UInt64, Poco::UInt64>> asked;
    /// Added to the total of every piece after the first: a file that changed between requests.
    Poco::UInt64 laterTotalGrows = 0;
    /// Added to the offset the first piece claims.
    Poco::UInt64 tailMisplaced = 0;

private:
    // Notes the request before building the answer, so a size of 1 means that this is the first
    // piece. Only the claimed offset and total can be falsified; the bytes are those that were
    // asked for, cut off at the archive's end.
    RemoteDirectory::Piece piece(Poco::UInt64 first, Poco::UInt64 count)
    {
        asked.emplace_back(first, count);
        RemoteDirectory::Piece sent;
        sent.first = first + (asked.size() == 1 ? tailMisplaced : 0);
        sent.total = archive.size() + (asked.size() > 1 ? laterTotalGrows : 0);
        sent.bytes = archive.substr(static_cast<std::size_t>(first), static_cast<std::size_t>(count));
        return sent;
    }

    const std::string archive;
};

// The name length sets how large the directory becomes: 1500 entries with a length of 60 need
// about 180,000 bytes, three with a length of 4 only 186. The flag alternates so that both of its
// settings occur in one archive.
std::vector<ZipEntry> entries(int count, std::size_t nameLength)
{
    std::vector<ZipEntry> made;
    for (int i = 0; i < count; ++i)
    {
        const std::string number = std::to_string(i);
        made.emplace_back("folder/" + std::string(nameLength, 'n') + number + ".txt", "content " + number, i % 2 == 0);
    }
    return made;
}

/// The bytes of the directory zipBytes writes for these entries.
Poco::UInt64 directorySize(const std::vector<ZipEntry>& written)
{
    Poco::UInt64 size = 0;
    // A directory record has 46 fixed bytes, followed by the name and the extra field. The name
    // folder/nnnn0.txt has 16 characters, so its record takes 62 bytes.
    for (const auto& entry : written) size += 46 + entry.name.size() + entry.extra.size();
    return size;
}

/// The directory as a kept package file gives it, one line per entry.
std::vector<std::string> directoryOfFile(const std::string& archive)
{
    Poco::TemporaryFile file;
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before it is read back.
    std::ofstream(file.path(), std::ios::binary) << archive;
    std::vector<std::string> lines;
    vt::updater::ZipDirectory::walkDirectory(file.path(), [&](const vt::updater::ArchiveEntry& entry,
                                                              Poco::UInt64 headerOffset, Poco::UInt16) {
        // The fields and their order have to match linesOf below, as the two lists are compared as
        // text.
        lines.push_back(entry.name + " " + std::to_string(entry.method) + " " + std::to_string(entry.crc) + " "
                        + std::to_string(entry.packedSize) + " " + std::to_string(entry.size) + " "
                        + std::to_string(headerOffset));
    });
    return lines;
}

// Writes the entries in the same form as directoryOfFile, so that a difference shows up as a
// readable line.
std::vector<std::string> linesOf(const std::vector<RemoteDirectory::Entry>& read)
{
    std::vector<std::string> lines;
    for (const auto& entry : read)
    {
        lines.push_back(entry.name + " " + std::to_string(entry.method) + " " + std::to_string(entry.crc) + " "
                        + std::to_string(entry.packedSize) + " " + std::to_string(entry.size) + " "
                        + std::to_string(entry.headerOffset));
    }
    return lines;
}

}

TEST(RemoteDirectory, GivesTheEntriesOfTheFilesDirectoryInOneRequestOrTwo)
{
    const auto many = entries(1500, 60);
    const auto few = entries(3, 4);
    // The number of requests depends on whether the directory fits in the tail asked for first;
    // only the large one needs a second request. Zip64 records have to be found within the tail as
    // well, even when the end record does not point to them.
    const struct
    {
        const char* what;
        std::string archive;
        std::size_t requests;
    } cases[] = {
        {"a directory within the tail", vt::test::zipBytes(entries(3, 4)), 1},
        {"a directory larger than the tail", vt::test::zipBytes(many), 2},
        {"zip64 end records", vt::test::zip64Bytes(few, 3, directorySize(few)), 1},
        {"zip64 records the end record does not mark", vt::test::zip64Bytes(few, 3, directorySize(few), false), 1},
    };
    for (const auto& c : cases)
    {
        // The expected entries come from reading the same archive as a file, so the two readers
        // are held to one result.
        const std::vector<std::string> expected = directoryOfFile(c.archive);
        ASSERT_FALSE(expected.empty()) << c.what;
        ArchiveRanges ranges(c.archive);
        EXPECT_EQ(expected, linesOf(RemoteDirectory::read(ranges, static_cast<Poco::Int64>(c.archive.size()))))
            << c.what;
        EXPECT_EQ(c.requests, ranges.asked.size()) << c.what;
        // The first request asks for the tail, or for the whole archive when that is smaller.
        EXPECT_EQ(std::min<Poco::UInt64>(RemoteDirectory::TAIL_BYTES, c.archive.size()), ranges.asked.front().second)
            << c.what;
    }
}

TEST(RemoteDirectory, RefusesWhatDoesNotFitThePackageOrTheRangesAskedFor)
{
    const std::string many = vt::test::zipBytes(entries(1500, 60));
    // The request count shows when each case is refused. A directory too large for the declared
    // package is turned down before it is fetched, so one request is made, whereas a changed total
    // can only be noticed in the second answer. The last row claims a directory of 1,048,576 bytes
    // in an archive of three small entries.
    const struct
    {
        const char* what;
        std::string archive;
        Poco::Int64 declaredSize;
        Poco::UInt64 laterTotalGrows;
        Poco::UInt64 tailMisplaced;
        std::size_t requests;
    } cases[] = {
        {"a directory larger than the declared package", many, RemoteDirectory::TAIL_BYTES + 1000, 0, 0, 1},
        {"a file that changed between the requests", many, 0, 1, 0, 2},
        {"a tail sent from another offset", many, 0, 0, 1, 1},
        {"no zip archive", std::string(1000, 'x'), 0, 0, 0, 1},
        {"zip64 records claiming a larger directory", vt::test::zip64Bytes(entries(3, 4), 3, 1 << 20), 0, 0, 0, 1},
    };
    for (const auto& c : cases)
    {
        ArchiveRanges ranges(c.archive);
        ranges.laterTotalGrows = c.laterTotalGrows;
        ranges.tailMisplaced = c.tailMisplaced;
        EXPECT_THROW(RemoteDirectory::read(ranges, c.declaredSize), Poco::DataFormatException) << c.what;
        EXPECT_EQ(c.requests, ranges.asked.size()) << c.what;
    }
}

TEST(RemoteDirectory, EachEntryEndsWhereTheNextLocalHeaderOrTheDirectoryBegins)
{
    const std::string archive = vt::test::zipBytes(entries(5, 4));
    Poco::TemporaryFile file;
    std::ofstream(file.path(), std::ios::binary) << archive;
    // The callback does nothing; the walk is made for its return value, the offset at which the
    // directory begins.
    const Poco::UInt64 directoryOffset = vt::updater::ZipDirectory::walkDirectory(
        file.path(), [](const vt::updater::ArchiveEntry&, Poco::UInt64, Poco::UInt16) {});
    ArchiveRanges ranges(archive);
    const auto read = RemoteDirectory::read(ranges, static_cast<Poco::Int64>(archive.size()));
    ASSERT_EQ(5u, read.size());
    for (std::size_t i = 0; i < read.size(); ++i)
    {
        // The last entry has no following header, so the start of the directory bounds it. The
        // comparison relies on the entries being listed in the order in which they lie in the
        // archive.
        const Poco::UInt64 next = i + 1 < read.size() ? read[i + 1].headerOffset : directoryOffset;
        EXPECT_EQ(next, read[i].endOffset) << read[i].name;
    }
}
