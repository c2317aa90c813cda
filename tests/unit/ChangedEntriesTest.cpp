// Which entries of a package's new version an update fetches: those that
// differ from the drive's list or from the file on the drive, with their
// companions and the check file; the whole package when that is not worth it
// or cannot be told.

#include "vtupdater/download/ChangedEntries.h"

#include "support/MemoryRanges.h"
#include "support/TestPackages.h"
#include "support/ZipBytes.h"

#include <Poco/Checksum.h>
#include <Poco/File.h>
#include <Poco/TemporaryFile.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace {

using vt::test::FileTree;
using vt::test::md5Of;
using vt::test::ZipEntry;
using vt::updater::ChangedEntries;
using vt::updater::InstalledFiles;

// The same CRC-32 a zip directory records for an entry, so the lists built here can be compared
// with a package's directory.
Poco::UInt32 crcOf(const std::string& text)
{
    Poco::Checksum crc(Poco::Checksum::TYPE_CRC32);
    crc.update(text);
    return crc.checksum();
}

/// A package of these files as the packaging tool makes it: each file with its companion.
std::string packageOf(const FileTree& tree, const std::vector<std::string>& folders = {})
{
    // Folder entries come first and get no companion; their names are passed with the trailing
    // slash that marks a folder in a zip.
    std::vector<ZipEntry> entries;
    for (const auto& folder : folders) entries.emplace_back(folder, "");
    for (const auto& [name, content] : tree)
    {
        entries.emplace_back(name, content);
        entries.emplace_back(name + ".MD5", md5Of(content));
    }
    return vt::test::zipBytes(entries);
}

// The list holds one record per file and none for the ".MD5" companions, so a companion can only
// be chosen by way of its file.
InstalledFiles listOf(const FileTree& tree)
{
    InstalledFiles list;
    list.packageName = "game";
    for (const auto& [name, content] : tree)
    {
        list.files.push_back({name, content.size(), crcOf(content), vt::updater::FileDigest::ofHex(md5Of(content))});
    }
    return list;
}

// A set drops the order, so tests comparing names say nothing about sequence;
// TheEntriesComeInTheOrderOfThePackageWithTheirSpans checks that on its own.
std::set<std::string> namesOf(const ChangedEntries::Choice& choice)
{
    std::set<std::string> names;
    for (const auto& entry : choice.entries) names.insert(entry.name);
    return names;
}

/// Half the package and more: an unchanged file that lets the others count as a small part.
const std::string BULK(6000, 'b');
// The small files hold 7, 3 and 3 bytes beside the 6000 of bulk.bin. Releases that write "check 2"
// or "a 2" keep those sizes, so a change has to show in the CRC-32 or the digest and not in the
// length.
const FileTree INSTALLED = {{"check.txt", "check 1"}, {"a.txt", "a 1"}, {"sub/b.txt", "b 1"}, {"bulk.bin", BULK}};

class ChangedEntriesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Poco::TemporaryFile only reserves a name; the folder has to be made before the tree is
        // written into it.
        target.createDirectories();
        vt::test::writeTree(target.path(), INSTALLED);
    }

    // Chooses without a signed list, which is the default of the last parameter. The directory is
    // read from the package's bytes in memory, and the package's full size is passed as the
    // measure for whether parts are worth fetching.
    ChangedEntries::Choice choose(const std::string& package, const std::optional<InstalledFiles>& list)
    {
        const auto remote = vt::test::MemoryRanges(package).directory();
        return ChangedEntries::choose(remote, list, target.path(), "check.txt", package.size());
    }

    // Each test gets its own fixture and so its own folder, which goes with all its content when
    // the fixture is destroyed.
    Poco::TemporaryFile target;
};

}

TEST_F(ChangedEntriesTest, FetchesWhatDiffersFromTheListAndTheDriveWithCompanionsAndTheCheckFile)
{
    const struct
    {
        const char* what;
        FileTree release;
        FileTree onDrive;   ///< written over the installed files first
        // The exact set expected, so an entry fetched needlessly fails the case as much as one
        // left out. The check file and its companion are in each set, even where nothing else
        // changed. A dropped file adds nothing, since there is no entry to fetch for it.
        std::set<std::string> fetched;
    } cases[] = {
        {"one file changed", {{"check.txt", "check 2"}, {"a.txt", "a 2"}, {"sub/b.txt", "b 1"}, {"bulk.bin", BULK}},
         {}, {"check.txt", "check.txt.MD5", "a.txt", "a.txt.MD5"}},
        {"a file added",
         {{"check.txt", "check 2"}, {"a.txt", "a 1"}, {"sub/b.txt", "b 1"}, {"new/c.txt", "c 2"}, {"bulk.bin", BULK}},
         {}, {"check.txt", "check.txt.MD5", "new/c.txt", "new/c.txt.MD5"}},
        {"a file dropped", {{"check.txt", "check 2"}, {"a.txt", "a 1"}, {"bulk.bin", BULK}}, {},
         {"check.txt", "check.txt.MD5"}},
        {"a file the player changed to another size",
         {{"check.txt", "check 2"}, {"a.txt", "a 1"}, {"sub/b.txt", "b 1"}, {"bulk.bin", BULK}},
         {{"sub/b.txt", "b changed by the player"}}, {"check.txt", "check.txt.MD5", "sub/b.txt", "sub/b.txt.MD5"}},
        {"a file the player changed within its size",
         {{"check.txt", "check 2"}, {"a.txt", "a 1"}, {"sub/b.txt", "b 1"}, {"bulk.bin", BULK}},
         {{"a.txt", "a 9"}}, {"check.txt", "check.txt.MD5", "a.txt", "a.txt.MD5"}},
        {"a check file the list gives as it is",
         {{"check.txt", "check 1"}, {"a.txt", "a 1"}, {"sub/b.txt", "b 1"}, {"bulk.bin", BULK}}, {},
         {"check.txt", "check.txt.MD5"}},
    };
    for (const auto& c : cases)
    {
        // Puts back what the case before wrote over. Without it "b changed by the player" would
        // still lie in sub/b.txt when the next case runs, and that case would fetch sub/b.txt
        // besides a.txt.
        vt::test::writeTree(target.path(), INSTALLED);
        vt::test::writeTree(target.path(), c.onDrive);
        const auto choice = choose(packageOf(c.release), listOf(INSTALLED));
        EXPECT_FALSE(choice.whole()) << c.what << ": " << choice.wholeBecause;
        EXPECT_EQ(c.fetched, namesOf(choice)) << c.what;
        EXPECT_GT(choice.bytes, 0u) << c.what;
    }
}

TEST_F(ChangedEntriesTest, AFileRemovedFromTheDriveIsFetchedAgain)
{
    // The list still gives sub/b.txt exactly as the release has it, so only a look at the drive
    // can tell that it is needed.
    Poco::File(target.path() + "/sub/b.txt").remove();
    const auto choice = choose(packageOf({{"check.txt", "check 2"}, {"a.txt", "a 1"}, {"sub/b.txt", "b 1"},
                                          {"bulk.bin", BULK}}),
                               listOf(INSTALLED));
    EXPECT_EQ((std::set<std::string>{"check.txt", "check.txt.MD5", "sub/b.txt", "sub/b.txt.MD5"}), namesOf(choice));
}

TEST_F(ChangedEntriesTest, AFolderEntryIsFetchedOnlyWhenTheFolderIsNotThere)
{
    const FileTree release = {{"check.txt", "check 2"}, {"a.txt", "a 1"}, {"sub/b.txt", "b 1"}, {"bulk.bin", BULK}};
    // SetUp made "sub/" on the way to sub/b.txt, while nothing made "empty/". Both are entries of
    // the package, but only the second is expected, and without a companion.
    const auto choice = choose(packageOf(release, {"sub/", "empty/"}), listOf(INSTALLED));
    EXPECT_EQ((std::set<std::string>{"check.txt", "check.txt.MD5", "empty/"}), namesOf(choice));
}

TEST_F(ChangedEntriesTest, TheEntriesComeInTheOrderOfThePackageWithTheirSpans)
{
    // Two files differ, check.txt and a.txt, which with their companions makes the four entries
    // asserted below.
    const std::string package =
        packageOf({{"check.txt", "check 2"}, {"a.txt", "a 2"}, {"sub/b.txt", "b 1"}, {"bulk.bin", BULK}});
    const auto choice = choose(package, listOf(INSTALLED));
    ASSERT_EQ(4u, choice.entries.size());
    Poco::UInt64 bytes = 0;
    for (std::size_t i = 0; i < choice.entries.size(); ++i)
    {
        const auto& entry = choice.entries[i];
        if (i > 0)
        {
            // Strictly less, so an entry chosen twice would fail here too.
            EXPECT_LT(choice.entries[i - 1].headerOffset, entry.headerOffset);
        }
        // A zip entry's local header opens with these four bytes, which shows that the offset
        // points at the header and not at the data behind it.
        EXPECT_EQ("PK\x03\x04", package.substr(entry.headerOffset, 4)) << entry.name;
        EXPECT_LE(entry.endOffset, package.size());
        // The end offset is exclusive: a span's length is the plain difference, and the spans' sum
        // has to equal the total the choice reports.
        bytes += entry.endOffset - entry.headerOffset;
    }
    EXPECT_EQ(bytes, choice.bytes);
}

TEST_F(ChangedEntriesTest, TheWholePackageWhenPartsCannotBeToldOrAreMostOfIt)
{
    const FileTree small = {{"check.txt", "check 2"}, {"a.txt", "a 1"}, {"sub/b.txt", "b 1"}, {"bulk.bin", BULK}};
    const struct
    {
        const char* what;
        std::string package;
        // The first case uses a package that would be fetched in parts if a list were given, so
        // the missing list alone decides. In the last case 6000 changed bytes outweigh all the
        // other content, and parts would save next to nothing.
        std::optional<InstalledFiles> list;
    } cases[] = {
        {"no list", packageOf(small), std::nullopt},
        {"no check file in the directory", packageOf({{"a.txt", "a 2"}, {"bulk.bin", BULK}}), listOf(INSTALLED)},
        {"the bulk changed", packageOf({{"check.txt", "check 2"}, {"a.txt", "a 1"}, {"sub/b.txt", "b 1"},
                                        {"bulk.bin", std::string(6000, 'c')}}),
         listOf(INSTALLED)},
    };
    for (const auto& c : cases)
    {
        const auto choice = choose(c.package, c.list);
        EXPECT_TRUE(choice.whole()) << c.what;
        EXPECT_TRUE(choice.entries.empty()) << c.what;
    }
}

TEST_F(ChangedEntriesTest, UnderASignatureTheSignedListOfEntriesDecides)
{
    using vt::updater::PackageEntryList;
    const FileTree release = {{"check.txt", "check 2"}, {"a.txt", "a 2"}, {"sub/b.txt", "b 1"}, {"bulk.bin", BULK}};
    const std::string package = packageOf(release);
    const auto remote = vt::test::MemoryRanges(package).directory();
    // The list vtpackage signs for this package: every entry, in the directory's order.
    std::vector<PackageEntryList::Entry> genuine;
    for (const auto& entry : remote)
    {
        // The length test comes first because size() - 4 would wrap around for a shorter name. For
        // "a.txt.MD5", nine characters, the comparison starts at 5 and the file's own name is the
        // first five, "a.txt".
        const bool companion = entry.name.size() > 4 && entry.name.compare(entry.name.size() - 4, 4, ".MD5") == 0;
        // The release holds no companions, so a companion's content is worked out again from its
        // file, just as packageOf made it.
        const std::string content = companion ? md5Of(release.at(entry.name.substr(0, entry.name.size() - 4)))
                                              : release.at(entry.name);
        genuine.push_back({vt::test::sha256Of(content), md5Of(content), crcOf(content), content.size(), entry.name});
    }
    // Works on a copy of the genuine entries, so no case sees another's change.
    const auto changed = [&genuine](const std::function<void(std::vector<PackageEntryList::Entry>&)>& change) {
        auto entries = genuine;
        change(entries);
        return PackageEntryList(entries);
    };
    // Returns a reference, so that a change reaches the list itself. The name has to be in the
    // list, as the result of the search is used without comparing it to the end.
    const auto named = [](std::vector<PackageEntryList::Entry>& entries, const std::string& name) -> auto& {
        return *std::find_if(entries.begin(), entries.end(), [&name](const auto& entry) { return entry.name == name; });
    };
    const struct
    {
        const char* what;
        PackageEntryList list;
        std::set<std::string> fetched;   ///< none: whole, for the reason
        // Empty where parts are fetched. A zip directory holds size and CRC-32 but no MD5, so
        // another signed MD5 does not contradict it and merely makes the kept file count as
        // changed. Another size, CRC-32, order or number of entries does contradict it, and the
        // whole package is taken.
        std::string wholeBecause;
    } cases[] = {
        {"the genuine list", PackageEntryList(genuine), {"check.txt", "check.txt.MD5", "a.txt", "a.txt.MD5"}, ""},
        {"a kept file signed with another MD5",
         changed([&](auto& entries) { named(entries, "sub/b.txt").md5 = std::string(32, '0'); }),
         {"check.txt", "check.txt.MD5", "a.txt", "a.txt.MD5", "sub/b.txt", "sub/b.txt.MD5"}, ""},
        {"an entry fewer", changed([](auto& entries) { entries.pop_back(); }), {},
         "its directory holds another number of entries than its signed list"},
        {"another size", changed([&](auto& entries) { named(entries, "a.txt").size = 4; }), {},
         "its directory disagrees with its signed list at a.txt"},
        {"another CRC-32", changed([&](auto& entries) { named(entries, "sub/b.txt").crc32 ^= 1; }), {},
         "its directory disagrees with its signed list at sub/b.txt"},
        {"another order", changed([](auto& entries) { std::swap(entries.front(), entries.back()); }), {},
         "its directory disagrees with its signed list at " + remote.front().name},
    };
    for (const auto& c : cases)
    {
        const auto choice = ChangedEntries::choose(remote, listOf(INSTALLED), target.path(), "check.txt", package.size(),
                                                   &c.list);
        EXPECT_EQ(c.wholeBecause, choice.wholeBecause) << c.what;
        EXPECT_EQ(c.fetched, namesOf(choice)) << c.what;
        // A whole choice names no entries, as the empty set above has confirmed, so there are no
        // digests to compare.
        if (choice.whole()) continue;
        // Each entry fetched is held to its signed SHA-256.
        ASSERT_TRUE(choice.boundSha256.has_value()) << c.what;
        std::set<std::string> bound;
        for (const auto& [name, sha256] : *choice.boundSha256)
        {
            bound.insert(name);
            // The digest has to come from the signed list under the same name; the set compared
            // below then shows that no fetched entry lacks one and that none is bound needlessly.
            EXPECT_EQ(c.list.find(name)->sha256, sha256) << c.what << ": " << name;
        }
        EXPECT_EQ(c.fetched, bound) << c.what;
    }
    // The same package without a signed list has nothing to bind its entries to.
    EXPECT_FALSE(choose(package, listOf(INSTALLED)).boundSha256.has_value());
}
