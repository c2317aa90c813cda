/*
 * Pins how one descriptor line becomes an UpdateEntry and how a stream of lines becomes an
 * UpdateInfo. A line is split at its colons into eight fields, and an entry whose fields fail a
 * check reports valid as false instead of throwing. The stream tests go through readText and see
 * just the entries that passed, in the order of their lines. Rejection is normally silent; the log
 * test fixes which failures leave a warning, so changing either the checks or the message text
 * shows up here.
 */
#include "support/LogCapture.h"
#include "vtupdater/descriptor/UpdateInfo.h"

#include <Poco/String.h>
#include <gtest/gtest.h>

#include <memory>
#include <sstream>

using vt::updater::UpdateEntry;
using vt::updater::UpdateInfo;

namespace {

// The two digests differ, so a parser that mixed up the package digest and the check digest would
// fail the comparisons below.
const std::string MD5_A = "0123456789abcdef0123456789abcdef";
const std::string MD5_B = "fedcba9876543210fedcba9876543210";

// UpdateInfo::read hands back a raw pointer; wrapping it at once frees the result at the end of
// each test, also when an ASSERT leaves the test early.
std::unique_ptr<UpdateInfo> readText(const std::string& text)
{
    std::istringstream in(text);
    return std::unique_ptr<UpdateInfo>(UpdateInfo::read(in));
}

}

TEST(UpdateInfoTest, ParsesTheEightFieldsOfALine)
{
    // Fields in order: package name, its digest, check file, its digest, target directory, size, a
    // free text that no member is compared with, and the critical flag. The commas in the size are
    // dropped, so 1,234,567 is read as 1234567.
    const UpdateEntry entry("game.zip:" + MD5_A + ":bin/game.jar:" + MD5_B + ":lib/java:1,234,567:anything:true");
    EXPECT_TRUE(entry.valid);
    EXPECT_EQ("game.zip", entry.packageName);
    EXPECT_EQ(MD5_A, entry.packageMd5);
    EXPECT_EQ("bin/game.jar", entry.checkFile);
    EXPECT_EQ(MD5_B, entry.checkMd5);
    EXPECT_EQ("lib/java", entry.targetDir);
    EXPECT_EQ(1234567, entry.size);
    EXPECT_TRUE(entry.critical);
}

TEST(UpdateInfoTest, DigestsInUpperCaseAreTheSameDigests)
{
    // The expected values are the lower-case constants, so the parser has to fold case while
    // storing the digests; merely accepting capitals would not pass. The target directory is empty
    // here and the line is still valid.
    const UpdateEntry entry("game.zip:" + Poco::toUpper(MD5_A) + ":bin/game.jar:" + Poco::toUpper(MD5_B) + "::12:note:false");
    EXPECT_TRUE(entry.valid);
    EXPECT_EQ(MD5_A, entry.packageMd5);
    EXPECT_EQ(MD5_B, entry.checkMd5);
}

TEST(UpdateInfoTest, LinesAreAcceptedOrRejectedByTheirFields)
{
    // The first four fields, all good, so that a row built on head is decided by its last four
    // fields alone. Rows about the package name, the digests or the check file spell out the whole
    // line.
    const std::string head = "p.zip:" + MD5_A + ":c.txt:" + MD5_B;
    struct Case
    {
        std::string what;
        std::string line;
        bool valid;
        bool critical;
        Poco::Int64 size;
        std::string targetDir;
    };
    // Critical needs exactly "true" in field 8: "True", "yes" and "1" give a valid entry that is
    // not critical. The field count must be eight, so head with ":t:10:true" (seven) and with
    // ":t:10:x:true:more" (nine) both fail. Sizes are signed 64-bit numbers: 9223372036854775807
    // is 2^63 - 1 and passes, one more is rejected. The path rows look at whole path components:
    // "lib/../.." is rejected, while "a..b" and "./t..x" merely contain dots and pass, the latter
    // stored unchanged.
    const Case cases[] = {
        {"critical", head + ":t:10::true", true, true, 10, "t"},
        {"critical in other case", head + ":t:10::True", true, false, 10, "t"},
        {"another word", head + ":t:10::yes", true, false, 10, "t"},
        {"a digit", head + ":t:10::1", true, false, 10, "t"},
        {"empty eighth field after a final colon", head + ":t:10::", true, false, 10, "t"},
        {"blank after the final colon is an empty eighth field", head + ":t:10:: ", true, false, 10, "t"},
        {"nine fields", head + ":t:10:x:true:more", false, false, 0, ""},
        {"seven fields", head + ":t:10:true", false, false, 0, ""},
        {"commas between digit groups", head + ":t:1,000,000::", true, false, 1000000, "t"},
        {"leading plus", head + ":t:+42::", true, false, 42, "t"},
        {"leading minus", head + ":t:-42::", true, false, -42, "t"},
        {"a size with a unit", head + ":t:10kB::", false, false, 0, ""},
        // A game's package may well pass 2 GiB.
        {"a size beyond 32 bits", head + ":t:4294967296::", true, false, 4294967296LL, "t"},
        {"the largest size", head + ":t:9223372036854775807::", true, false, 9223372036854775807LL, "t"},
        {"a size beyond 63 bits", head + ":t:9223372036854775808::", false, false, 0, ""},
        {"blanks and tabs around the colons", "p.zip :\t" + MD5_A + " : c.txt:" + MD5_B + ":\tt :\t10 : x :\ttrue",
         true, true, 10, "t"},
        {"empty target directory", head + "::10::", true, false, 10, ""},
        {"field 7 with any text", head + ":t:10:some free text, 2024-01-01 ~!@#:", true, false, 10, "t"},
        {"upper-case package digest stays valid", "p.zip:0123456789ABCDEF0123456789ABCDEF:c.txt:" + MD5_B + ":t:1::",
         true, false, 1, "t"},
        // Fields become paths and file names on the drive: these would leave their folders.
        {"package digest too short", "p.zip:0123:c.txt:" + MD5_B + ":t:1::", false, false, 0, ""},
        {"package digest not hexadecimal", "p.zip:0123456789abcdef0123456789abcdeg:c.txt:" + MD5_B + ":t:1::", false,
         false, 0, ""},
        {"package name with a folder", "a/p.zip:" + MD5_A + ":c.txt:" + MD5_B + ":t:1::", false, false, 0, ""},
        {"package name ..", "..:" + MD5_A + ":c.txt:" + MD5_B + ":t:1::", false, false, 0, ""},
        {"empty package name", ":" + MD5_A + ":c.txt:" + MD5_B + ":t:1::", false, false, 0, ""},
        {"absolute target directory", head + ":/etc:1::", false, false, 0, ""},
        {"target directory climbing out", head + ":lib/../..:1::", false, false, 0, ""},
        {"target directory ..", head + ":..:1::", false, false, 0, ""},
        {"absolute check file", "p.zip:" + MD5_A + ":/etc/passwd:" + MD5_B + ":t:1::", false, false, 0, ""},
        {"check file climbing out", "p.zip:" + MD5_A + ":../c.txt:" + MD5_B + ":t:1::", false, false, 0, ""},
        {"dots inside names are fine", "p.v1..2.zip:" + MD5_A + ":a..b/c.txt:" + MD5_B + ":./t..x:1::", true, false,
         1, "./t..x"},
    };
    for (const auto& c : cases)
    {
        const UpdateEntry entry(c.line);
        EXPECT_EQ(c.valid, entry.valid) << c.what;
        // Rejected rows carry filler values for size, flag and directory, so those members are
        // compared only when the entry was expected to be valid and is.
        if (!c.valid || !entry.valid) continue;
        EXPECT_EQ(c.critical, entry.critical) << c.what;
        EXPECT_EQ(c.size, entry.size) << c.what;
        EXPECT_EQ(c.targetDir, entry.targetDir) << c.what;
    }
}

TEST(UpdateInfoTest, OnlyBadSizesAndUnsafeFieldsAreLogged)
{
    const std::string head = "p.zip:" + MD5_A + ":c.txt:" + MD5_B;
    vt::test::LogCapture log;
    // A wrong number of fields is dropped without a message, so blank lines or a web page served
    // in place of a descriptor do not fill the log.
    EXPECT_FALSE(UpdateEntry(head + ":t:10:x:true:more").valid);
    EXPECT_TRUE(log.texts().empty());

    EXPECT_FALSE(UpdateEntry(head + ":t:10kB::").valid);
    // The text after the prefix is the display text of Poco's SyntaxException, so the warning
    // names the offending value, 10kB.
    EXPECT_TRUE(log.has(Poco::Message::PRIO_WARNING, "Exception parsing UpdateEntry: Syntax error: Not a valid integer: 10kB"))
        << (log.texts().empty() ? "" : log.texts().back());

    EXPECT_FALSE(UpdateEntry(head + ":../up:10::").valid);
    // Two messages by now: one for the size and one for the directory. This has to be an ASSERT
    // because the next line calls back(), which needs a non-empty list.
    ASSERT_EQ(2u, log.texts().size());
    EXPECT_NE(std::string::npos, log.texts().back().find("Exception parsing UpdateEntry: "));
}

TEST(UpdateInfoTest, EmptyAndBlankStreamsGiveNoEntries)
{
    EXPECT_TRUE(readText("")->entries.empty());
    EXPECT_TRUE(readText("\n\n\n")->entries.empty());
    // A default-constructed UpdateInfo is a usable empty result, the same as reading nothing.
    EXPECT_TRUE(UpdateInfo().entries.empty());
}

TEST(UpdateInfoTest, ReadsEveryValidLineInOrderAndSkipsTheRest)
{
    const std::string first = "a.zip:" + MD5_A + ":a.txt:" + MD5_B + ":x:1::true";
    const std::string second = "b.zip:" + MD5_B + ":b.txt:" + MD5_A + "::2::";
    // Between the good lines stand one with nine fields, an empty one and one without any colon;
    // each is skipped and reading goes on. Five non-empty lines therefore give three entries.
    const auto info = readText(first + "\n" + "bad:line:with:nine:fields:1:2:3:4\n\n" + "<html>error page</html>\n"
                               + second + "\n" + first);  // the last line has no line feed; duplicates stay
    ASSERT_EQ(3u, info->entries.size());
    EXPECT_EQ("a.zip", info->entries[0]->packageName);
    EXPECT_EQ("b.zip", info->entries[1]->packageName);
    EXPECT_EQ("a.zip", info->entries[2]->packageName);
    EXPECT_TRUE(info->entries[2]->critical);
}

TEST(UpdateInfoTest, CarriageReturnLineEndsReadLikeLineFeeds)
{
    // The carriage return is trimmed with the last field, even where that field is empty.
    const std::string critical = "a.zip:" + MD5_A + ":a.txt:" + MD5_B + ":x:1::true";
    const std::string notCritical = "b.zip:" + MD5_B + ":b.txt:" + MD5_A + ":x:2:note:false";
    const std::string emptyLast = "c.zip:" + MD5_B + ":c.txt:" + MD5_A + ":x:3::";

    const auto lf = readText(critical + "\n" + notCritical + "\n" + emptyLast + "\n");
    // Splitting at the line feed leaves the carriage return on the eighth field. Untrimmed,
    // "true\r" would not equal "true", and the first entry would silently lose its critical flag.
    const auto crlf = readText(critical + "\r\n" + notCritical + "\r\n" + emptyLast + "\r\n");
    ASSERT_EQ(3u, lf->entries.size());
    ASSERT_EQ(3u, crlf->entries.size());
    for (std::size_t i = 0; i < 3; ++i)
    {
        EXPECT_EQ(lf->entries[i]->packageName, crlf->entries[i]->packageName);
        EXPECT_EQ(lf->entries[i]->targetDir, crlf->entries[i]->targetDir);
        EXPECT_EQ(lf->entries[i]->critical, crlf->entries[i]->critical);
    }
    EXPECT_TRUE(crlf->entries[0]->critical);
}

TEST(UpdateInfoTest, AStreamThatBreaksOffKeepsWhatWasRead)
{
    // The second line stops inside its third field, so it fails the field count, while the
    // complete first line stays usable.
    const auto info = readText("a.zip:" + MD5_A + ":a.txt:" + MD5_B + ":x:1::\nb.zip:" + MD5_B + ":b.t");
    ASSERT_EQ(1u, info->entries.size());
}
