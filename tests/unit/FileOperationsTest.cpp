// The drive layer's ways of making and removing folders so that a pulled FAT
// stick never keeps a folder's name without its content, nor a name that
// points at space already given back.

#include "support/TestPackages.h"
#include "vtutil/FileTools.h"
#include "vtutil/storage/DriveFormat.h"
#include "vtutil/storage/FileOperations.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/TemporaryFile.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

using vt::util::FileOperations;
using vt::util::FileTools;

namespace {

class FileOperationsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Poco::File(root).createDirectories();
        // Half-made folders are removed only where looking into them is safe.
        ASSERT_FALSE(vt::util::DriveFormat::isFat(root)) << root;
    }

    std::string at(const std::string& relative) const { return root + "/" + relative; }

    std::vector<std::string> namesIn(const std::string& relative) const
    {
        std::vector<std::string> names;
        Poco::File(at(relative)).list(names);
        std::sort(names.begin(), names.end());
        return names;
    }

    Poco::TemporaryFile scratch;
    const std::string root = scratch.path();
    FileOperations files;
};

bool isFolder(const std::string& path)
{
    struct stat status = {};
    return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

}

TEST_F(FileOperationsTest, FoldersAppearUnderTheirNamesOnlyWhenMadeWhole)
{
    vt::test::writeTree(root, {{"a/kept.txt", "kept"}});
    files.makeFolders(at("a/b/c/d"));
    EXPECT_TRUE(isFolder(at("a/b/c/d")));
    // Nothing of the temporary name is left beside them, and what was there stays.
    EXPECT_EQ((std::vector<std::string>{"b", "kept.txt"}), namesIn("a"));
    EXPECT_EQ(std::vector<std::string>{"c"}, namesIn("a/b"));
    // Folders already there are fine; a file in the way is refused.
    EXPECT_NO_THROW(files.makeFolders(at("a/b")));
    EXPECT_THROW(files.makeFolders(at("a/kept.txt/e")), Poco::CreateFileException);
    EXPECT_EQ("kept", FileTools::readFile(at("a/kept.txt")));
}

TEST_F(FileOperationsTest, AFolderTreeAppearsWholeUnderItsRoot)
{
    files.makeFolderTree(at("tree"), {"a/b", "a/c", "d", "."});
    for (const std::string folder : {"tree/a/b", "tree/a/c", "tree/d"}) EXPECT_TRUE(isFolder(at(folder))) << folder;
    EXPECT_EQ(std::vector<std::string>{"tree"}, namesIn(""));
    // Below a root already there, each missing folder is made on its own.
    files.makeFolderTree(at("tree"), {"a/e", "f"});
    EXPECT_TRUE(isFolder(at("tree/a/e")));
    EXPECT_EQ((std::vector<std::string>{"a", "d", "f"}), namesIn("tree"));
}

TEST_F(FileOperationsTest, AnEmptyFolderBesideItsHalfMadeTwinIsMadeAnewBeforeUse)
{
    const auto inode = [&](const std::string& relative) {
        struct stat status = {};
        return ::lstat(at(relative).c_str(), &status) == 0 ? status.st_ino : 0;
    };
    // "x" may share its space with the half-made one: empty, it is made again.
    // (Marked by a mode no new folder gets: a freed inode number may be given again.)
    vt::test::writeTree(root, {{"p/x/", ""}, {"p/x.vtmk-1-2-3-4/", ""}, {"p/kept/inner.txt", "i"}, {"p/kept.vtmk-5-6-7-8/", ""}});
    ASSERT_EQ(0, ::chmod(at("p/x").c_str(), 0701));
    files.makeFoldersOfTheirOwn(at("p/x/y"));
    EXPECT_TRUE(isFolder(at("p/x/y")));
    struct stat made = {};
    ASSERT_EQ(0, ::stat(at("p/x").c_str(), &made));
    EXPECT_NE(0701u, made.st_mode & 07777u) << "the old folder is still in use";
    // Both names of what may be one space go together: the twin and the old "x".
    const auto names = namesIn("p");
    EXPECT_EQ(0, std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.compare(0, 7, "x.vtmk-") == 0; }));
    // One that holds files already is left as it is.
    const auto kept = inode("p/kept");
    files.makeFoldersOfTheirOwn(at("p/kept/z"));
    EXPECT_EQ(kept, inode("p/kept"));
    EXPECT_EQ("i", FileTools::readFile(at("p/kept/inner.txt")));
    // Without a twin nothing is made again.
    vt::test::writeTree(root, {{"p/q/", ""}});
    const auto plain = inode("p/q");
    files.makeFoldersOfTheirOwn(at("p/q/r"));
    EXPECT_EQ(plain, inode("p/q"));
}

TEST_F(FileOperationsTest, HalfMadeFoldersGoBeforeAFolderOfTheirNameIsMadeButNeverAFileInThem)
{
    vt::test::writeTree(root, {{"p/n.vtmk-1-2-3-4/deep/er/", ""},
                               {"p/n.vtmk-5-6-7-8/stale/bytes.bin", "stale"},
                               {"p/other.vtmk-1-2-3-4/deep/", ""},
                               {"p/n-not-a-twin/", ""}});
    files.makeFolders(at("p/n/inner"));
    EXPECT_TRUE(isFolder(at("p/n/inner")));
    // A file in one is content a cut left stale, not ours: it stays with its folders.
    EXPECT_EQ((std::vector<std::string>{"n", "n-not-a-twin", "n.vtmk-5-6-7-8", "other.vtmk-1-2-3-4"}), namesIn("p"));
    EXPECT_EQ("stale", FileTools::readFile(at("p/n.vtmk-5-6-7-8/stale/bytes.bin")));
    // At the start of a run, every half-made name goes, whatever it was for.
    files.clearHalfMadeFolders(at("p"));
    EXPECT_EQ((std::vector<std::string>{"n", "n-not-a-twin", "n.vtmk-5-6-7-8"}), namesIn("p"));
    EXPECT_EQ(std::vector<std::string>{"inner"}, namesIn("p/n"));
}

TEST_F(FileOperationsTest, AFolderBesideItsHalfMadeTwinKeepsItsSpaceWhenRemoved)
{
    // The two may be one folder under two names: its files go, its own space stays.
    vt::test::writeTree(root, {{"s/u/f.txt", "f"}, {"s/u.vtmk-1-2-3-4/", ""}, {"s/e/", ""}, {"s/e.vtmk-5-6-7-8/", ""}});
    files.deleteIfExists(at("s/u"));
    files.removeKeepingSpaceUntilFlushed({at("s/e")});
    const auto names = namesIn("s");
    ASSERT_EQ(4u, names.size());
    for (const auto& name : names) EXPECT_TRUE(FileOperations::isUnfinishedFolder(name)) << name;
    for (const auto& name : names)
    {
        if (name.compare(0, 2, "u.") == 0 && name != "u.vtmk-1-2-3-4")
        {
            EXPECT_TRUE(namesIn("s/" + name).empty()) << name;
        }
    }
}

TEST_F(FileOperationsTest, AFolderLeftUnfinishedGoesWithItsParentUnlessItHoldsAFile)
{
    vt::test::writeTree(root, {{"tidy/x.txt", "x"}, {"tidy/b.vtmk-1-2-3-4/c/", ""}, {"tidy/sub/b.vtmk-5-6-7-8/", ""}});
    files.deleteIfExists(at("tidy"));
    EXPECT_TRUE(namesIn("").empty());

    // One that holds a file (stale content, not ours) stays, and the folder
    // holding it can only be renamed out of the way, not removed.
    const std::string unfinished = "b.vtmk-1-2-3-4";
    ASSERT_TRUE(FileOperations::isUnfinishedFolder(unfinished));
    EXPECT_FALSE(FileOperations::isUnfinishedFolder("b"));
    vt::test::writeTree(root, {{"scratch/x.txt", "x"},
                               {"scratch/sub/y.txt", "y"},
                               {"scratch/" + unfinished + "/z", "z"},
                               {"scratch/deeper/" + unfinished + "/z", "z"}});

    files.deleteIfExists(at("scratch"));
    EXPECT_FALSE(Poco::File(at("scratch")).exists());
    const auto left = namesIn("");
    ASSERT_EQ(1u, left.size());
    EXPECT_EQ(0u, left.front().find("scratch.vtmk-"));
    EXPECT_TRUE(FileOperations::isUnfinishedFolder(left.front()));
    // A folder below that held one is put aside in its place.
    const auto aside = namesIn(left.front());
    ASSERT_EQ(2u, aside.size());
    EXPECT_EQ(unfinished, aside.front());
    EXPECT_EQ(0u, aside.back().find("deeper.vtmk-"));
    EXPECT_EQ(std::vector<std::string>{unfinished}, namesIn(left.front() + "/" + aside.back()));
}

TEST_F(FileOperationsTest, RemovalsKeepSpaceUntilFlushedAndLeaveFoldersThatAreNotEmpty)
{
    vt::test::writeTree(root, {{"f.txt", "f"}, {"empty/", ""}, {"full/inner.txt", "i"}});
    ASSERT_EQ(0, ::symlink("f.txt", at("link").c_str()));
    files.removeKeepingSpaceUntilFlushed({at("f.txt"), at("link"), at("empty"), at("full"), at("missing")});
    EXPECT_EQ(std::vector<std::string>{"full"}, namesIn(""));
    EXPECT_EQ("i", FileTools::readFile(at("full/inner.txt")));
}
