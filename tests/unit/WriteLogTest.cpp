// The write log reader and the drive states it builds, on logs written here
// in the layout qemu's blklogwrites driver writes.

#include "support/WriteLog.h"

#include <Poco/File.h>
#include <Poco/Path.h>
#include <Poco/TemporaryFile.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

using vt::test::CutState;
using vt::test::CutStateOptions;
using vt::test::WriteLog;
using vt::test::WriteLogError;

namespace {

/// One entry to write into a test log.
struct Entry
{
    // Sector and count are in units of the log's own sector size, not bytes.
    std::uint64_t sector = 0;
    std::uint64_t count = 0;
    std::uint64_t flags = 0;
    char fill = 0;    ///< every data byte of a write
    std::string mark; ///< a mark's text
};

// With no flags given this is a plain write; passing LOG_FLUSH makes a flush that carries data.
Entry write(std::uint64_t sector, std::uint64_t count, char fill, std::uint64_t flags = 0)
{
    return Entry{sector, count, flags, fill, ""};
}

// The sector count is zero, so logBytes adds a header and no data.
Entry flush()
{
    return Entry{0, 0, vt::test::LOG_FLUSH, 0, ""};
}

// The count says how much is discarded, yet logBytes stores no data behind the header.
Entry discard(std::uint64_t sector, std::uint64_t count)
{
    return Entry{sector, count, vt::test::LOG_DISCARD, 0, ""};
}

// The text shares the header sector with 32 bytes of fields, so it must fit in the sector size
// less 32.
Entry mark(const std::string& text)
{
    return Entry{0, 0, vt::test::LOG_MARK, 0, text};
}

// Lowest byte first: le(512, 4) gives the bytes 00 02 00 00. At most 8 bytes may be asked for, as
// a larger shift of a 64-bit value is undefined.
std::string le(std::uint64_t value, int bytes)
{
    std::string out;
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
    return out;
}

/// The log's bytes: the super block counting `counted` entries (all of them
/// when negative), then each entry's header sector and its data.
std::string logBytes(const std::vector<Entry>& entries, long long counted = -1, std::uint32_t sectorSize = 512)
{
    // The fields lie at bytes 0 (magic), 8 (version), 16 (entry count) and 24 (sector size).
    // RefusesADamagedOrCutLog changes bytes at these offsets, so the layout must not move without
    // it.
    std::string super = le(0x6a736677736872ULL, 8) + le(1, 8) +
                        le(counted < 0 ? entries.size() : static_cast<std::uint64_t>(counted), 8) +
                        le(sectorSize, 4);
    // The super block fills one whole log sector, so the first entry starts at byte sectorSize.
    std::string out = super + std::string(sectorSize - super.size(), '\0');
    for (const Entry& entry : entries)
    {
        // Offsets in the header: sector 0, count 8, flags 16, mark length 24, mark text from 32.
        // The tests that damage a header rely on them.
        std::string header = le(entry.sector, 8) + le(entry.count, 8) + le(entry.flags, 8) +
                             le(entry.mark.size(), 8) + entry.mark;
        out += header + std::string(sectorSize - header.size(), '\0');
        // Flushes and marks have a count of zero and so add nothing here; only a discard needs the
        // exception, because its count is not zero.
        if (!(entry.flags & vt::test::LOG_DISCARD)) out += std::string(entry.count * sectorSize, entry.fill);
    }
    return out;
}

// Gives each test a temporary folder of its own, which goes away with the fixture, and helpers to
// write logs and images into it.
class WriteLogTest : public ::testing::Test
{
protected:
    // Poco::TemporaryFile only picks a name and removes what is there at the end, so the folder
    // has to be made here.
    WriteLogTest() { Poco::File(_folder.path()).createDirectories(); }

    std::string path(const std::string& name) const { return Poco::Path(_folder.path(), name).toString(); }

    std::string save(const std::string& name, const std::string& bytes) const
    {
        // The stream is a temporary, closed at the end of this statement, so the bytes are in the
        // file before the path is returned.
        std::ofstream(path(name), std::ios::binary | std::ios::trunc) << bytes;
        return path(name);
    }

    std::string load(const std::string& name) const
    {
        std::ifstream in(path(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // The name is always log.img, so a second call in one test replaces the log of the first.
    std::string saveLog(const std::vector<Entry>& entries, long long counted = -1, std::uint32_t sectorSize = 512)
    {
        return save("log.img", logBytes(entries, counted, sectorSize));
    }

    /// What a call throws, or "" when it does not.
    template <typename Call> static std::string refusal(Call call)
    {
        // Only WriteLogError counts as a refusal. Any other exception passes through and fails the
        // test.
        try
        {
            call();
        }
        catch (const WriteLogError& error)
        {
            return error.what();
        }
        return "";
    }

private:
    Poco::TemporaryFile _folder;
};

// Lets a braced list stand inside a gtest macro: the call's parentheses keep the preprocessor from
// splitting the list at its commas.
std::vector<std::size_t> indexes(std::initializer_list<std::size_t> values)
{
    return std::vector<std::size_t>(values);
}

TEST_F(WriteLogTest, ReadsEntriesInTheLogsOwnSectorSize)
{
    for (std::uint32_t size : {512u, 4096u})
    {
        SCOPED_TRACE(size);
        // One entry of each sort, with the discard and the mark placed before later writes, so a
        // reader that skipped a wrong number of bytes for either would misread what follows.
        const WriteLog log(saveLog({write(8, 2, 'a'), flush(), discard(100, 16), mark("mkfs"),
                                    write(3, 1, 'b', vt::test::LOG_FUA | vt::test::LOG_METADATA),
                                    write(5, 1, 'c', vt::test::LOG_FLUSH), write(9, 1, 'd')},
                                   -1, size));
        EXPECT_EQ(size, log.sectorSize());
        EXPECT_EQ(7u, log.countedEntries());
        ASSERT_EQ(7u, log.entries().size());
        EXPECT_EQ("mkfs", log.entries()[3].mark);
        // Discards are listed among the writes, while the plain flush and the mark are not:
        // entries 0, 2, 4, 5 and 6 become writes 0 to 4.
        ASSERT_EQ(5u, log.writes().size());
        // Offsets and lengths are in bytes: sector 8 is byte 4096 at 512 bytes a sector and byte
        // 32768 at 4096.
        EXPECT_EQ(8u * size, log.writes()[0].offset);
        EXPECT_EQ(2u * size, log.writes()[0].length);
        EXPECT_EQ(std::string(2 * size, 'a'),
                  std::string(reinterpret_cast<const char*>(log.data(log.writes()[0])), 2 * size));
        EXPECT_TRUE(log.writes()[1].discard);
        EXPECT_EQ(16u * size, log.writes()[1].length);
        EXPECT_TRUE(log.writes()[2].fua);
        EXPECT_FALSE(log.writes()[3].fua);
        // Each write's data follows its own header, past the discard that has none.
        for (std::size_t i = 2; i < 5; ++i)
            EXPECT_EQ(std::string(size, "bcd"[i - 2]),
                      std::string(reinterpret_cast<const char*>(log.data(log.writes()[i])), size));
        // A flush with data: the flush first, its write after it.
        EXPECT_EQ(std::vector<std::size_t>({1, 3}), log.flushes());
    }
}

// Entries beyond the super block's count are taken as long as they are whole and well formed; the
// first that is not ends the log without an error.
TEST_F(WriteLogTest, ReadsPastAStaleCountUpToTheLastWholeEntry)
{
    const std::vector<Entry> entries = {write(1, 1, 'a'), flush(), write(2, 3, 'b'), write(7, 1, 'c')};
    // The super block says 2 while four entries follow, so the last two are found only by reading
    // on.
    const std::string counted2 = logBytes(entries, 2);
    // Skips the 512-byte super block and keeps the header alone. Its 4 sectors call for 2048 bytes
    // of data, so a tail with 1000 is cut short.
    std::string headerOfMore = logBytes({write(9, 4, 'x')}).substr(512, 512);
    std::string badFlags = headerOfMore;
    // Byte 16 is the lowest byte of the flags.
    badFlags[16] = 0x40;
    std::string dirtyHeader = headerOfMore;
    // With an empty mark the fields end at byte 32, so byte 300 belongs to the padding, which must
    // be zero.
    dirtyHeader[300] = 1;
    const struct
    {
        const char* name;
        std::string tail;
    } tails[] = {
        {"end of file", ""},
        {"zeros", std::string(4096, '\0')},
        {"an entry whose data is cut off", headerOfMore + std::string(1000, 'x')},
        {"a header cut off", headerOfMore.substr(0, 100)},
        {"unknown flags", badFlags + std::string(2048, 'x')},
        {"a header with bytes after its fields", dirtyHeader + std::string(2048, 'x')},
    };
    for (const auto& tail : tails)
    {
        SCOPED_TRACE(tail.name);
        const WriteLog log(save("log.img", counted2 + tail.tail));
        // The count is reported as stored, even though more entries were read.
        EXPECT_EQ(2u, log.countedEntries());
        EXPECT_EQ(4u, log.entries().size());
        ASSERT_EQ(3u, log.writes().size());
        EXPECT_EQ(7u * 512, log.writes()[2].offset);
    }

    // Before its first flush qemu has written no super block at all.
    std::string noSuper = logBytes(entries);
    // A zeroed super block also records no sector size, and the 512-byte entries behind it must
    // still be read.
    std::fill(noSuper.begin(), noSuper.begin() + 512, '\0');
    const WriteLog unflushed(save("log.img", noSuper));
    EXPECT_EQ(0u, unflushed.countedEntries());
    EXPECT_EQ(4u, unflushed.entries().size());
    // An empty file is a valid log with no entries. It still has one epoch, since there is one
    // more epoch than there are flushes.
    const WriteLog empty(save("log.img", ""));
    EXPECT_TRUE(empty.entries().empty());
    EXPECT_EQ(1u, empty.epochCount());
}

// Damage within the entries the super block counts is an error, unlike damage in the tail after
// them.
TEST_F(WriteLogTest, RefusesADamagedOrCutLog)
{
    // Entry 0 has its header at byte 512 and data at 1024, entry 1 its header at 2048, entry 2 its
    // header at 2560 and data at 3072 to 3584. The offsets in the cases follow from this.
    const std::string good = logBytes({write(1, 2, 'a'), flush(), write(4, 1, 'b')});
    auto changed = [&](std::size_t at, char byte) {
        std::string bytes = good;
        bytes[at] = byte;
        return bytes;
    };
    // Byte 25 is the second byte of the sector size, so a 3 there turns 0x200 into 0x300, which is
    // 768.
    const struct
    {
        const char* name;
        std::string bytes;
        const char* says;
    } cases[] = {
        {"bad magic", changed(0, 'X'), "byte 0: not a write log"},
        {"another version", changed(8, 2), "log version 2"},
        {"a sector size of no power of two", changed(25, 3), "sector size 768"},
        {"a few bytes", "rhswfs", "too short for a super block"},
        {"cut inside counted data", good.substr(0, good.size() - 100), "entry 2 at byte 2560 (the super block counts 3): the log ends inside its 1 sectors of data"},
        {"cut after the first counted entry", good.substr(0, 512 + 512 + 1024), "entry 1 at byte 2048"},
        {"unknown flags in a counted entry", changed(512 + 512 + 1024 + 16, 0x20), "unknown flags 0x20"},
        {"a counted write of no sectors", changed(512 + 8, 0), "a write of no sectors"},
    };
    for (const auto& damaged : cases)
    {
        SCOPED_TRACE(damaged.name);
        const std::string file = save("log.img", damaged.bytes);
        const std::string message = refusal([&] { WriteLog log(file); });
        // A message must name the file as well as the fault.
        EXPECT_NE(std::string::npos, message.find(file)) << message;
        EXPECT_NE(std::string::npos, message.find(damaged.says)) << message;
    }
    EXPECT_NE(std::string::npos, refusal([&] { WriteLog log(path("missing.img")); }).find("cannot open"));
}

TEST_F(WriteLogTest, SplitsEpochsAtFlushes)
{
    const WriteLog log(saveLog({write(1, 1, 'a'), write(2, 1, 'b'), flush(), write(3, 1, 'c'), mark("m"), flush(),
                                flush(), write(4, 1, 'd'), write(5, 1, 'e')}));
    ASSERT_EQ(4u, log.epochCount());
    // Pairs of first write and number of writes. The mark does not count, two flushes in a row
    // enclose an empty epoch, and what follows the last flush is an epoch too.
    const std::pair<std::size_t, std::size_t> expected[] = {{0, 2}, {2, 1}, {3, 0}, {3, 2}};
    for (std::size_t k = 0; k < 4; ++k)
    {
        EXPECT_EQ(expected[k].first, log.epoch(k).first) << "epoch " << k;
        EXPECT_EQ(expected[k].second, log.epoch(k).count) << "epoch " << k;
    }
    EXPECT_THROW(log.epoch(4), WriteLogError);
}

/// A base image of 1 MiB: 16 KiB of 'z' data at its start, the rest a hole.
/// The log: two overlapping writes, a flush, a discard over the base's data
/// and a write, a flush, then two more writes.
class WriteLogStateTest : public WriteLogTest
{
protected:
    WriteLogStateTest()
    {
        std::ofstream(path("base.img"), std::ios::binary) << std::string(16384, 'z');
        // Growing the file by truncate leaves the part after 16 KiB as a hole, which a later test
        // looks for in the built state.
        EXPECT_EQ(0, truncate(path("base.img").c_str(), 1 << 20));
        // Writes 0 and 1 form epoch 0, writes 2 and 3 epoch 1, writes 4 and 5 epoch 2. The discard
        // is write 2.
        saveLog({write(2, 2, 'A'), write(3, 1, 'B'), flush(), discard(10, 4), write(20, 1, 'C'), flush(),
                 write(2, 1, 'D'), write(1000, 2, 'E')});
    }

    /// The base with writes (0-based, applied in order) as this test sees them.
    std::string expected(const std::vector<std::size_t>& writes) const
    {
        std::string image = std::string(16384, 'z') + std::string((1 << 20) - 16384, '\0');
        // Must match the log saved in the constructor, flushes left out. The discard appears as
        // zeros.
        const struct
        {
            std::size_t sector, count;
            char fill;
        } changes[] = {{2, 2, 'A'}, {3, 1, 'B'}, {10, 4, '\0'}, {20, 1, 'C'}, {2, 1, 'D'}, {1000, 2, 'E'}};
        // Order matters where writes overlap: sector 3 gets 'A' from write 0 and then 'B' from
        // write 1.
        for (std::size_t i : writes) image.replace(changes[i].sector * 512, changes[i].count * 512,
                                                   changes[i].count * 512, changes[i].fill);
        return image;
    }
};

TEST_F(WriteLogStateTest, AppliesExactlyTheWritesAStateNames)
{
    const WriteLog log(path("log.img"));
    // prefix:N takes the first N writes and flush:K those before the K-th flush, counted from 1.
    // The shuffle takes both writes of epoch 2, so its seed cannot change the result.
    const struct
    {
        const char* state;
        std::vector<std::size_t> writes;
    } cases[] = {
        {"prefix:0", {}},
        {"prefix:1", {0}},
        {"prefix:3", {0, 1, 2}},
        {"prefix:6", {0, 1, 2, 3, 4, 5}},
        {"flush:1", {0, 1}},
        {"flush:2", {0, 1, 2, 3}},
        {"shuffle:2:7:2", {0, 1, 2, 3, 4, 5}},
    };
    // An older, longer file in the way must go.
    save("state.img", std::string(3 << 20, 'q'));
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.state);
        const std::vector<std::size_t> writes = vt::test::writesOf(log, CutState::parse(c.state));
        EXPECT_EQ(c.writes, writes);
        vt::test::buildState(log, writes, path("base.img"), path("state.img"));
        // Compared as a plain condition, so a mismatch does not print two images of 1 MiB.
        EXPECT_TRUE(load("state.img") == expected(c.writes)) << "the state's bytes differ";
    }
    // The base's hole is still a hole: only its data was copied.
    const int fd = open(path("state.img").c_str(), O_RDONLY);
    ASSERT_LE(0, fd);
    // A fully written copy would report its first hole at the end of the file, 1 MiB. Here data
    // ends at 16 KiB, and the bound leaves room for larger file system blocks.
    EXPECT_GT(64 * 1024, lseek(fd, 0, SEEK_HOLE));
    close(fd);

    // A shuffle takes C writes of its epoch after every earlier one; written in log order.
    for (std::uint64_t seed = 0; seed < 20; ++seed)
    {
        // Epoch 1 with one write taken: writes 0 and 1 come from epoch 0, and the third is write 2
        // or 3 as the seed decides.
        const std::vector<std::size_t> writes = vt::test::writesOf(log, CutState{CutState::SHUFFLE, 1, seed, 1});
        ASSERT_EQ(3u, writes.size());
        EXPECT_EQ(indexes({0, 1}), std::vector<std::size_t>(writes.begin(), writes.begin() + 2));
        EXPECT_TRUE(writes[2] == 2 || writes[2] == 3) << writes[2];
    }
    EXPECT_EQ(load("base.img").size(), static_cast<std::size_t>(1 << 20)) << "the base was changed";
}

TEST_F(WriteLogStateTest, RefusesStatesTheLogDoesNotHaveAndBasesItDoesNotFit)
{
    const WriteLog log(path("log.img"));
    // Flushes count from 1 and epochs from 0, so this log's two flushes give flushes 1..2 and
    // epochs 0..2. The twenty-digit prefix is more than 64 bits can hold.
    const struct
    {
        const char* state;
        const char* says;
    } cases[] = {
        {"flush", "not flush:K, prefix:N or shuffle:E:SEED:C"},
        {"prefix:1:2", "not flush:K"},
        {"shuffle:1:2", "not flush:K"},
        {"rewind:1", "not flush:K"},
        {"prefix:-1", "\"-1\" is not a decimal number"},
        {"prefix:", "\"\" is not a decimal number"},
        {"prefix:3x", "\"3x\" is not a decimal number"},
        {"prefix:99999999999999999999", "is not a decimal number"},
        {"flush:0", "the log has flushes 1..2"},
        {"flush:3", "the log has flushes 1..2"},
        {"prefix:7", "the log has 6 writes"},
        {"shuffle:3:1:1", "the log has epochs 0..2"},
        {"shuffle:1:1:3", "epoch 1 has 2 writes"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.state);
        // Parsing and lookup are both inside the call, since either may refuse the state.
        const std::string message = refusal([&] { vt::test::writesOf(log, CutState::parse(c.state)); });
        EXPECT_NE(std::string::npos, message.find(c.says)) << message;
        EXPECT_NE(std::string::npos, message.find(c.state)) << message;
    }

    // A base too short for the log's last write (bytes 512000+1024), and the base as its own state.
    EXPECT_EQ(0, truncate(path("base.img").c_str(), 512000));
    // No writes are asked for, yet the base is refused: it must hold the whole log. The message
    // counts writes from 1 and entries from 0.
    EXPECT_NE(std::string::npos, refusal([&] { vt::test::buildState(log, {}, path("base.img"), path("state.img")); })
                                     .find("write 6 (entry 7, bytes 512000+1024) lies past the end of"));
    // Back to full length, so that the next refusal is about the path and not the size.
    EXPECT_EQ(0, truncate(path("base.img").c_str(), 1 << 20));
    EXPECT_NE(std::string::npos, refusal([&] { vt::test::buildState(log, {0}, path("base.img"), path("base.img")); })
                                     .find("is the base image itself"));
    // Write 0 lies in the first 16 KiB, so any 'A' there would show that the base was touched
    // before the refusal.
    EXPECT_EQ(std::string(16384, 'z'), load("base.img").substr(0, 16384));
}

TEST(WriteLogShuffleTest, OrderComesFromTheSeedAlone)
{
    // Pinned, so that a change of generator or draw shows: a state named in a
    // report must build the same drive on every machine.
    EXPECT_EQ(indexes({7, 0, 5, 1, 2, 4, 3, 6}), vt::test::shuffleOrder(42, 8));
    for (std::size_t n : {1u, 2u, 10u, 257u})
    {
        const std::vector<std::size_t> order = vt::test::shuffleOrder(5, n);
        // A second call gives the same order, so no state is carried between calls.
        EXPECT_EQ(order, vt::test::shuffleOrder(5, n));
        std::vector<std::size_t> sorted = order;
        std::sort(sorted.begin(), sorted.end());
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(i, sorted[i]) << "not a permutation of " << n;
    }
    EXPECT_NE(vt::test::shuffleOrder(1, 10), vt::test::shuffleOrder(2, 10));
}

// A FUA write is on the drive once it completes, so a state holding a later write of the epoch
// must hold it too. The result can thus have more writes than the shuffle asked for.
TEST_F(WriteLogTest, ShufflesKeepFuaWritesLoggedBeforeTheLatestTaken)
{
    // The leading flush leaves epoch 0 empty and puts all four writes in epoch 1, the FUA write
    // being write 1.
    const WriteLog log(saveLog({flush(), write(1, 1, 'a'), write(2, 1, 'b', vt::test::LOG_FUA), write(3, 1, 'c'),
                                write(4, 1, 'd')}));
    std::set<std::vector<std::size_t>> seen;
    for (std::uint64_t seed = 0; seed < 40; ++seed)
    {
        const std::vector<std::size_t> writes = vt::test::writesOf(log, CutState{CutState::SHUFFLE, 1, seed, 1});
        // The list is in ascending order, so its last element is the latest write taken, and the
        // binary search below is valid.
        if (writes.back() > 1)
        {
            EXPECT_TRUE(std::binary_search(writes.begin(), writes.end(), 1)) << writes.back();
        }
        seen.insert(writes);
    }
    // One write taken alone, or with the FUA write before it.
    EXPECT_EQ((std::set<std::vector<std::size_t>>{{0}, {1}, {1, 2}, {1, 3}}), seen);
}

TEST_F(WriteLogTest, ListsStatesOfEachKind)
{
    const WriteLog log(saveLog({write(1, 1, 'a'), write(2, 1, 'b'), write(3, 1, 'c'), flush(), write(4, 1, 'd'),
                                flush(), write(5, 1, 'e'), write(6, 1, 'f'), write(7, 1, 'g'), write(8, 1, 'h'),
                                flush()}));
    auto listed = [&](const CutStateOptions& options) {
        std::string text;
        for (const CutState& state : vt::test::cutStates(log, options)) text += state.text() + " ";
        return text;
    };
    CutStateOptions options;
    // Eight writes in steps of three give 0, 3 and 6; the full prefix:8 is added although it is
    // off the step.
    options.prefixEvery = 3;
    options.shufflesPerEpoch = 0;
    EXPECT_EQ("flush:1 flush:2 flush:3 prefix:0 prefix:3 prefix:6 prefix:8 ", listed(options));
    // Four prefixes shrink to 3 and 8, three flushes to 1 and 3: the last state of each kind
    // stays.
    options.limitPerKind = 2;
    EXPECT_EQ("flush:1 flush:3 prefix:3 prefix:8 ", listed(options));

    options = CutStateOptions();
    options.shufflesPerEpoch = 3;
    const std::vector<CutState> states = vt::test::cutStates(log, options);
    // Three flushes, prefixes 0 to 8, and three shuffles for each of two epochs.
    EXPECT_EQ(states.size(), 3 + 9 + 6u) << "shuffles of epochs 0 and 2 only, which hold two writes or more";
    std::set<std::uint64_t> seeds;
    for (const CutState& state : states)
    {
        if (state.kind != CutState::SHUFFLE) continue;
        EXPECT_TRUE(state.number == 0 || state.number == 2) << state.text();
        EXPECT_LE(1u, state.count) << state.text();
        // At least one write is left out, as taking the whole epoch would equal a prefix state.
        EXPECT_GE(log.epoch(state.number).count - 1, state.count) << state.text();
        // A state's text must parse back to the same state, for that is how one is named and
        // rebuilt.
        EXPECT_EQ(state.text(), CutState::parse(state.text()).text());
        seeds.insert(state.seed);
    }
    EXPECT_EQ(6u, seeds.size());
    EXPECT_EQ(listed(options), listed(options));
    options.seed = 2;
    const std::string otherSeed = listed(options);
    options.seed = 1;
    EXPECT_NE(listed(options), otherSeed);

    // Distinct: every listed state puts other writes on the drive than the
    // ones before it; flush:3 is prefix:8, and epoch 0's two-write shuffles
    // repeat among themselves.
    options.shufflesPerEpoch = 20;
    options.distinct = true;
    std::set<std::vector<std::size_t>> seen;
    std::size_t shufflesLeft = 0;
    for (const CutState& state : vt::test::cutStates(log, options))
    {
        // The insert fails if an earlier state had the same set of writes.
        EXPECT_TRUE(seen.insert(vt::test::writesOf(log, state)).second) << state.text();
        EXPECT_NE("prefix:8", state.text());
        shufflesLeft += state.kind == CutState::SHUFFLE;
    }
    EXPECT_GT(shufflesLeft, 0u);
    // Epoch 0 has 6 choices that take some but not all of its 3 writes, epoch 2 has 14 of its 4.
    // The 40 shuffles drawn therefore must repeat, and distinct leaves 20 at most.
    EXPECT_LT(shufflesLeft, 40u);
}

}
