// The list of the files each package installed, kept on the drive, and the
// removal of the files a later release of the package drops.

#include "support/EngineTest.h"
#include "support/FolderUpdater.h"
#include "support/LogCapture.h"
#include "support/TestPackages.h"
#include "vtupdater/install/InstalledFiles.h"
#include "vtutil/FileTools.h"
#include "vtutil/FileUtils.h"

#include <Poco/Checksum.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

using vt::test::FileTree;
using vt::test::md5Of;
using vt::test::writeTree;
using vt::updater::InstalledFiles;
using vt::util::FileTools;
using vt::util::FileUtils;

namespace {

// The first release has four files that SECOND_RELEASE lacks: one at the top, one two folders
// deep, one in a folder the player will share, and one the player will edit. check.txt is in both,
// because install() names it as the package's check file and reads it back.
const FileTree FIRST_RELEASE = {
    {"check.txt", "check 1"},
    {"a.txt", "a 1"},
    {"gone.txt", "gone 1"},
    {"sub/deep/gone.txt", "deep gone 1"},
    {"shared/gone.txt", "shared gone 1"},
    {"changed.txt", "changed 1"},
};
const FileTree SECOND_RELEASE = {{"check.txt", "check 2"}, {"a.txt", "a 2"}, {"added.txt", "added 2"}};

class InstalledFilesTest: public vt::test::EngineTest
{
protected:
    /// Installs the release of "game.zip" into targetDir with a full run.
    void install(const FileTree& release, const std::string& targetDir = "lib")
    {
        // A failed assertion in this helper ends only install(), not the test that called it, so
        // the checks after the call still run. A release without check.txt fails earlier, since
        // at() throws.
        writeDescriptor({publish("game.zip", release, optionsFor("check.txt", targetDir)).line});
        newEngine()->run();
        ASSERT_EQ(release.at("check.txt"), productFile(FileUtils::join(targetDir, "check.txt")));
    }

    std::string listPath() const { return inProduct(".lib/installed/game.zip.files"); }
    bool exists(const std::string& relative) const { return Poco::File(inProduct(relative)).exists(); }
};

// Gives the CRC-32 in decimal, computed by Poco independently of the engine. The list's text
// writes the number in hexadecimal, so compare this with std::to_string of the number read, not
// with the text.
std::string crc32Of(const std::string& text)
{
    Poco::Checksum crc(Poco::Checksum::TYPE_CRC32);
    crc.update(text);
    return std::to_string(crc.checksum());
}

}

TEST_F(InstalledFilesTest, TheListNamesEveryInstalledFileWithItsSizeCrcAndMd5)
{
    install(FIRST_RELEASE);
    const auto list = InstalledFiles::read(listPath(), "game.zip");
    ASSERT_TRUE(list);
    EXPECT_EQ("lib", list->targetDir);
    ASSERT_EQ(FIRST_RELEASE.size(), list->files.size());
    // Walks the release in step with the list, so the test also fixes the list's order: that of
    // the tree. The sizes were asserted equal above, which keeps this iterator from running past
    // the end.
    auto expected = FIRST_RELEASE.begin();
    for (const auto& file : list->files)
    {
        EXPECT_EQ(expected->first, file.name);
        EXPECT_EQ(expected->second.size(), file.size) << file.name;
        EXPECT_EQ(crc32Of(expected->second), std::to_string(file.crc32)) << file.name;
        EXPECT_EQ(md5Of(expected->second), file.md5.hex()) << file.name;
        ++expected;
    }
    // Nothing else of it is left about.
    EXPECT_TRUE(tempContent().empty());
}

TEST_F(InstalledFilesTest, AReleaseThatDropsFilesRemovesOnlyThoseStillAsThePackageLeftThem)
{
    install(FIRST_RELEASE);
    // The player edits one file the next release drops and puts one of their own into a folder the
    // package made. The first no longer matches what the list recorded for it, and the second
    // keeps lib/shared from becoming empty.
    writeTree(inProduct("lib"), {{"changed.txt", "the player's own words"}, {"shared/mine.txt", "the player's"}});
    install(SECOND_RELEASE);

    for (const auto& gone : {"lib/gone.txt", "lib/sub/deep/gone.txt", "lib/shared/gone.txt"})
    {
        EXPECT_FALSE(exists(gone)) << gone;
    }
    // The folders the package had made go once empty; one the player keeps a file in stays.
    EXPECT_FALSE(exists("lib/sub"));
    EXPECT_EQ("the player's", productFile("lib/shared/mine.txt"));
    // changed.txt is dropped by the second release just as gone.txt is; it stays because its
    // content is no longer "changed 1".
    EXPECT_EQ("the player's own words", productFile("lib/changed.txt"));
    EXPECT_EQ("added 2", productFile("lib/added.txt"));
    EXPECT_EQ("a 2", productFile("lib/a.txt"));

    // The list is the new release's: the changed file is the player's from now on.
    const auto list = InstalledFiles::read(listPath(), "game.zip");
    ASSERT_TRUE(list);
    std::vector<std::string> names;
    for (const auto& file : list->files) names.push_back(file.name);
    EXPECT_EQ((std::vector<std::string>{"a.txt", "added.txt", "check.txt"}), names);
    EXPECT_TRUE(tempContent().empty());
}

TEST_F(InstalledFilesTest, WithoutASoundListOfTheSameTargetNothingIsRemoved)
{
    // Each case damages the list between two installations. The removed field tells whether the
    // second one may still delete what it drops; whatever the list is like, the new files have to
    // arrive.
    struct Case
    {
        std::string what;
        void (*damage)(const std::string& list);
        bool removed;
    };
    const std::vector<Case> cases = {
        {"a sound list", [](const std::string&) {}, true},
        {"no list", [](const std::string& list) { Poco::File(list).remove(); }, false},
        {"a list cut short",
         [](const std::string& list) {
             // Half of the text ends long before the digest line and the last line, so the list is
             // plainly incomplete.
             const std::string text = FileTools::readFile(list);
             std::ofstream(list, std::ios::trunc) << text.substr(0, text.size() / 2);
         },
         false},
        {"one byte of it changed",
         [](const std::string& list) {
             std::string text = FileTools::readFile(list);
             // The line still has the form of a file's line, but the digest was taken over the old
             // text and no longer matches.
             text[text.find("gone.txt")] = 'G';
             std::ofstream(list, std::ios::trunc) << text;
         },
         false},
        {"another package's list in its place",
         [](const std::string& list) {
             std::string text = FileTools::readFile(list);
             // Both names have the same length, 16 characters with the keyword, so the rest of the
             // text stays where it was. The digest line is not renewed either.
             text.replace(text.find("package game.zip"), 16, "package gome.zip");
             std::ofstream(list, std::ios::trunc) << text;
         },
         false},
        {"a folder in its place",
         [](const std::string& list) {
             // A folder can be neither read as a list nor replaced by one, so this case is left
             // out of the check for a new list at the end of the loop.
             Poco::File(list).remove();
             Poco::File(list).createDirectories();
         },
         false},
    };
    for (const auto& c : cases)
    {
        // Every case needs a product without traces of the one before: a gone.txt that an earlier
        // case kept would otherwise be there before this one installs.
        emptyProduct();
        install(FIRST_RELEASE);
        c.damage(listPath());
        {
            vt::test::LogCapture log;
            writeDescriptor({publish("game.zip", SECOND_RELEASE, optionsFor("check.txt", "lib")).line});
            newEngine()->run();
        }
        EXPECT_EQ("check 2", productFile("lib/check.txt")) << c.what;
        EXPECT_EQ(!c.removed, exists("lib/gone.txt")) << c.what;
        EXPECT_EQ(!c.removed, exists("lib/sub/deep/gone.txt")) << c.what;
        // Any list is replaced by the new release's, when there is room for it.
        if (c.what != "a folder in its place")
        {
            EXPECT_TRUE(InstalledFiles::read(listPath(), "game.zip")) << c.what;
        }
    }
}

TEST_F(InstalledFilesTest, AListOfTheSamePackageInAnotherTargetRemovesNothingThere)
{
    install(FIRST_RELEASE, "lib");
    // The same files, put elsewhere by the player: not the package's there.
    writeTree(inProduct("other"), FIRST_RELEASE);
    install(SECOND_RELEASE, "other");
    EXPECT_TRUE(exists("other/gone.txt"));
    EXPECT_TRUE(exists("lib/gone.txt"));
    // A package has one list, whatever its target. After this run it speaks for "other", and the
    // files in lib stay behind without a list that names them.
    EXPECT_EQ("other", InstalledFiles::read(listPath(), "game.zip")->targetDir);
}

TEST(InstalledFiles, ReadsBackWhatItWroteAndRefusesAnythingElse)
{
    InstalledFiles list;
    list.packageName = "game.zip";
    list.targetDir = "lib";
    // The CRC-32 has its top bit set, so a signed conversion on the way would show. It is not the
    // checksum of "abc": reading a list does not compare its numbers with any file.
    list.files = {{"a b.txt", 3, 0xdeadbeef, vt::updater::FileDigest::ofHex(md5Of("abc"))},
                  {"sub/z.txt", 0, 0, vt::updater::FileDigest::ofHex(md5Of(""))}};
    const std::string text = list.text();
    const InstalledFiles read = InstalledFiles::fromText(text);
    EXPECT_EQ(text, read.text());
    ASSERT_NE(nullptr, read.find("a b.txt"));
    EXPECT_EQ(0xdeadbeefu, read.find("a b.txt")->crc32);
    // A folder that holds a listed file is not itself an entry.
    EXPECT_EQ(nullptr, read.find("sub"));

    // Torn anywhere before its last line is whole, its line end included.
    for (std::size_t length = 0; length < text.size(); ++length)
    {
        EXPECT_THROW(InstalledFiles::fromText(text.substr(0, length)), Poco::DataFormatException) << "cut at " << length;
    }
    // Changes the first match only and leaves the digest line as it was. If from is missing,
    // replace() throws and the test fails instead of trying an unchanged text. The deduced return
    // type copies the string; returning a reference would leave it pointing at the local one.
    const auto replaced = [&text](const std::string& from, const std::string& to) {
        std::string changed = text;
        return changed.replace(changed.find(from), from.size(), to);
    };
    for (const std::string& damaged : {replaced("a b.txt", "a c.txt"), replaced("lib\n", "../lib\n"),
                                       replaced("sub/z.txt", "../z.txt"), text + "file 0\n", replaced("\n", "\r\n")})
    {
        EXPECT_THROW(InstalledFiles::fromText(damaged), Poco::DataFormatException) << damaged;
    }
    // Lines that no list of ours holds, under a digest that matches them.
    const std::string body = text.substr(0, text.find("digest "));
    const auto digested = [&body](const std::string& from, const std::string& to) {
        std::string changed = body;
        changed.replace(changed.find(from), from.size(), to);
        return changed + "digest " + md5Of(changed) + "\nend\n";
    };
    // Replacing a part by itself shows that digested() builds a text the reader accepts, so the
    // refusals below come from the changed line and not from the rebuilt ending.
    EXPECT_NO_THROW(InstalledFiles::fromText(digested("lib\n", "lib\n")));
    // A number has one spelling: no leading zero in a size, and eight lower-case digits in a
    // CRC-32, so "beef" is refused. Names must stay inside the target, must not end as a folder,
    // and must not occur twice.
    for (const std::string& foreign :
         {digested("file 3 ", "file 03 "), digested("file 3 ", "file 3x "), digested(" deadbeef ", " DEADBEEF "),
          digested(" deadbeef ", " beef "), digested("lib\n", "/lib\n"), digested("sub/z.txt", "sub/../../z.txt"),
          digested("sub/z.txt", "sub/"), digested("sub/z.txt", "a b.txt"), digested("package game.zip", "package a/b")})
    {
        EXPECT_THROW(InstalledFiles::fromText(foreign), Poco::DataFormatException) << foreign;
    }
}

TEST_F(InstalledFilesTest, ARetiredPackagesUnchangedFilesAndItsListGoAndADroppedOneKeepsThem)
{
    for (const bool retired : {false, true})
    {
        emptyProduct();
        install(FIRST_RELEASE);
        writeTree(inProduct("lib"), {{"changed.txt", "the player's own words"}, {"shared/mine.txt", "the player's"}});
        // The release drops the package; only the line retires it.
        const auto other = publish("other.zip", {{"other.txt", "other 1"}}, optionsFor("other.txt"));
        // Leaving game.zip out of the descriptor is not enough to remove it: after this run its
        // files are still there, in both rounds.
        writeDescriptor({other.line});
        newEngine()->run();
        ASSERT_TRUE(exists("lib/gone.txt"));
        std::vector<std::string> lines = {other.line};
        if (retired) lines.push_back("vtupdate-retired game.zip");
        writeDescriptor(lines);
        // Removing the files is a change a run makes.
        EXPECT_EQ(retired ? 1 : 0, newEngine()->checkForUpdates());
        newEngine()->run();
        EXPECT_EQ("other 1", productFile("other.txt"));

        for (const auto& file : FIRST_RELEASE)
        {
            // The edited file stays even when its package is retired, so it is checked on its own
            // below.
            if (file.first == "changed.txt") continue;
            EXPECT_EQ(!retired, exists(FileUtils::join("lib", file.first))) << file.first;
        }
        EXPECT_EQ(!retired, exists("lib/sub"));
        EXPECT_EQ(!retired, exists(".lib/installed/game.zip.files"));
        EXPECT_EQ("the player's own words", productFile("lib/changed.txt"));
        EXPECT_EQ("the player's", productFile("lib/shared/mine.txt"));
        EXPECT_TRUE(tempContent().empty());
        // Nothing left to do.
        EXPECT_EQ(0, newEngine()->checkForUpdates());
    }

    // A package both listed and retired is listed: it stays.
    emptyProduct();
    // The same release is already installed, so the count of 0 shows that the retiring line adds
    // nothing for a package the descriptor also lists.
    install(FIRST_RELEASE);
    writeDescriptor({publish("game.zip", FIRST_RELEASE, optionsFor("check.txt", "lib")).line, "vtupdate-retired game.zip"});
    EXPECT_EQ(0, newEngine()->checkForUpdates());
    newEngine()->run();
    EXPECT_TRUE(exists("lib/gone.txt"));
    EXPECT_TRUE(exists(".lib/installed/game.zip.files"));
}
