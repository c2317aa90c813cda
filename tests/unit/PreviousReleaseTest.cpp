// What the maker's check says a drive at the previous release fetches, for
// each reason a drive has to fetch a package whole.

#include "vtpackage/PreviousRelease.h"

#include "support/MemoryRanges.h"
#include "support/TestPackages.h"
#include "vtutil/Constants.h"
#include "vtutil/FileTools.h"
#include "vtutil/FileUtils.h"

#include <Poco/File.h>
#include <Poco/TemporaryFile.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using vt::package::PreviousRelease;
using vt::updater::UpdateEntry;
using vt::util::FileUtils;

/// What the directory read is said to cost.
const Poco::UInt64 DIRECTORY_BYTES = 1000;

// The large file is the same in both releases and only the two small ones change, so what a drive
// has to fetch stays small against the whole package.
const vt::test::FileTree FIRST = {{"check.txt", "1"}, {"bulk.bin", vt::test::noise(50000)}, {"a.txt", "a 1"}};

// Builds a previous and a new release of the same package and asks what a drive at the previous
// one would fetch for given descriptor lines. Each test gets a scratch folder of its own, filled
// by SetUp before the test body runs.
class PreviousReleaseTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Both packages are called game.zip, so each release needs its own folder.
        Poco::File(path("previous")).createDirectories();
        Poco::File(path("new")).createDirectories();
        const auto previous = vt::test::buildPackage(path("previous"), "game.zip", FIRST, {"check.txt", "game", "", false});
        // A folder that holds the descriptor itself, as the package folder of a tree does.
        vt::test::writeTree(path("previous"), {{vt::UPDATE_FILE_NAME, previous.line + "\n"}});
        previousLine = previous.line;
        // Two of the three files change, among them the check file. Were check.txt left alone, the
        // new package would count as installed already and nothing would be fetched.
        vt::test::FileTree second = FIRST;
        second["check.txt"] = "2";
        second["a.txt"] = "a 2";
        const auto next = vt::test::buildPackage(path("new"), "game.zip", second, {"check.txt", "game", "", false});
        newLine = next.line;
        newBytes = vt::util::FileTools::readFile(next.file);
    }

    std::string path(const std::string& relative) const { return FileUtils::join(scratch.path(), relative); }

    /// The new package's directory as a server that keeps to ranges gives it.
    PreviousRelease::DirectoryRead served() const
    {
        // The cost is added to the running total, not assigned, so a second read shows up as
        // another 1000 bytes. The function keeps a pointer to the fixture and must not outlive the
        // test.
        return [this](Poco::UInt64& bytes, std::string&) {
            bytes += DIRECTORY_BYTES;
            return std::make_optional(vt::test::MemoryRanges(newBytes).directory());
        };
    }

    /// byKey: a drive built with a key, whose descriptor binds no list of the package's entries.
    PreviousRelease::Fetch fetchOf(const std::vector<std::string>& lines, bool byKey,
                                   const PreviousRelease::DirectoryRead& read) const
    {
        std::vector<Poco::SharedPtr<UpdateEntry>> entries;
        for (const auto& line : lines) entries.push_back(new UpdateEntry(line));
        // Stays an empty function unless byKey is set, so the two kinds of drive differ only in
        // this argument.
        PreviousRelease::SignedListRead noSignedList;
        if (byKey)
        {
            // Gives an empty list together with a reason; that reason is expected again at the end
            // of the fetch line.
            noSignedList = [](Poco::UInt64&, std::string& why) {
                why = "the signed descriptor gives no list of its entries";
                return std::optional<vt::updater::PackageEntryList>();
            };
        }
        return PreviousRelease(path("previous")).fetchOf(entries, newBytes.size(), noSignedList, read);
    }

    Poco::TemporaryFile scratch;
    std::string previousLine;
    std::string newLine;
    std::string newBytes;
};

}

TEST_F(PreviousReleaseTest, OnlyTheChangedFilesAndTheDirectory)
{
    const auto fetch = fetchOf({newLine}, false, served());
    const std::string size = PreviousRelease::grouped(newBytes.size());
    // The two bounds leave between 1 and 999 bytes for the two changed files on top of the 1000
    // for the directory. The lower one shows that the files are counted at all, the upper one that
    // the large file is not.
    EXPECT_LT(fetch.bytes, DIRECTORY_BYTES + 1000) << fetch.line;
    EXPECT_GT(fetch.bytes, DIRECTORY_BYTES) << fetch.line;
    EXPECT_EQ("game.zip: " + PreviousRelease::grouped(fetch.bytes) + " of " + size + " bytes (2 of 3 files changed)",
              fetch.line);
}

TEST_F(PreviousReleaseTest, EachReasonADriveFetchesThePackageWholeIsNamed)
{
    const std::string size = PreviousRelease::grouped(newBytes.size());
    // The cost is added before the read fails, because a failed attempt is counted as well.
    const PreviousRelease::DirectoryRead unreadable = [](Poco::UInt64& bytes, std::string& why) {
        bytes += DIRECTORY_BYTES;
        why = "its directory cannot be read from the server: no ranges";
        return std::optional<std::vector<vt::updater::RemoteDirectory::Entry>>();
    };
    // Each row changes one thing that rules out a partial fetch. The number of directory reads is
    // part of the expectation: a drive that can tell from its own list that nothing matches reads
    // none, while an unreadable directory is tried twice.
    const struct
    {
        const char* what;
        std::vector<std::string> lines;
        bool byKey;
        PreviousRelease::DirectoryRead read;
        Poco::UInt64 directoryReads;  ///< how often the directory is read
        std::string why;
    } cases[] = {
        {"a key without a signed list", {newLine}, true, served(), 1, "the signed descriptor gives no list of its entries"},
        {"two target folders", {newLine, vt::test::withField(newLine, 5, "game2")}, false, served(), 1,
         "it is installed into more than one target folder"},
        // Nothing stands in a folder the previous release did not make: no directory read.
        {"another target folder", {vt::test::withField(newLine, 5, "elsewhere")}, false, served(), 0,
         "the drive's list of the files it installed is of another folder"},
        {"no size", {vt::test::withField(newLine, 6, "0")}, false, served(), 1, "the descriptor gives no size for it"},
        {"a directory the server does not give", {newLine}, false, unreadable, 2,
         "its directory cannot be read from the server: no ranges"},
        {"a new package", {vt::test::withField(newLine, 1, "extra.zip")}, false, served(), 1, "it is new"},
    };
    for (const auto& c : cases)
    {
        const auto fetch = fetchOf(c.lines, c.byKey, c.read);
        // A whole fetch costs the package plus every directory read made before giving up, so the
        // total can exceed the package size. With two reads it is 2000 bytes more.
        const Poco::UInt64 bytes = c.directoryReads * DIRECTORY_BYTES + newBytes.size();
        // The name is the text before the first colon of the line, so the row for a new package
        // expects extra.zip here and not game.zip.
        const std::string name = c.lines.front().substr(0, c.lines.front().find(':'));
        EXPECT_EQ(bytes, fetch.bytes) << c.what;
        EXPECT_EQ(name + ": " + PreviousRelease::grouped(bytes) + " of " + size + " bytes, fetched whole: " + c.why,
                  fetch.line)
            << c.what;
    }
}

TEST_F(PreviousReleaseTest, APackageWhoseCheckFileIsAsThePreviousReleaseLeftItIsNotFetched)
{
    // The previous line describes the check file as it already stands in the previous folder. The
    // reader would add 1000 bytes if it were called, so a total of 0 also shows that the directory
    // is not read.
    const auto fetch = fetchOf({previousLine}, false, served());
    EXPECT_EQ(0u, fetch.bytes);
    EXPECT_EQ("game.zip: 0 of " + PreviousRelease::grouped(newBytes.size())
                  + " bytes (its check file is as the previous release installed it)",
              fetch.line);
}

TEST(PreviousReleaseNumbers, GroupsOfThreeDigits)
{
    EXPECT_EQ("0", PreviousRelease::grouped(0));
    // 999 and 1000 are the two sides of the first separator.
    EXPECT_EQ("999", PreviousRelease::grouped(999));
    EXPECT_EQ("1,000", PreviousRelease::grouped(1000));
    EXPECT_EQ("524,288,000", PreviousRelease::grouped(524288000));
}
