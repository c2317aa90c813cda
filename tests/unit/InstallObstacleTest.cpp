// A package whose installation can only fail because of what stands on the
// drive is refused before anything of it is unpacked or moved aside.

#include "support/EngineTest.h"
#include "support/FolderUpdater.h"
#include "support/LogCapture.h"
#include "support/TestPackages.h"
#include "vtutil/FileTools.h"
#include "vtutil/FileUtils.h"
#include "vtutil/storage/FileOperations.h"
#include "vtutil/storage/PathKind.h"

#include <Poco/File.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using vt::test::FileTree;
using vt::util::FileTools;
using vt::util::FileUtils;

namespace {

/// Changes the drive as the program does, and notes every change made below one folder.
class WatchingFileOperations: public vt::util::FileOperations
{
public:
    explicit WatchingFileOperations(const std::string& watched): watched(watched) {}

    void makeFolders(const std::string& path) override { note(path), FileOperations::makeFolders(path); }
    void makeFolderTree(const std::string& root, const std::vector<std::string>& below) override
    {
        note(root), FileOperations::makeFolderTree(root, below);
    }
    void writeFile(const std::string& path, const std::function<void(std::ostream&)>& fill) override
    {
        note(path), FileOperations::writeFile(path, fill);
    }
    void rename(const std::string& source, const std::string& destination) override
    {
        note(source), note(destination), FileOperations::rename(source, destination);
    }
    void remove(const std::string& path) override { noteRemoval(path), FileOperations::remove(path); }
    void deleteIfExists(const std::string& path) override { noteRemoval(path), FileOperations::deleteIfExists(path); }
    void removeKeepingSpaceUntilFlushed(const std::vector<std::string>& paths) override
    {
        for (const auto& path : paths) noteRemoval(path);
        FileOperations::removeKeepingSpaceUntilFlushed(paths);
    }
    void truncate(const std::string& path, Poco::UInt64 length) override
    {
        note(path), FileOperations::truncate(path, length);
    }

    std::vector<std::string> changes;

private:
    /// A removal of what is not there changes nothing.
    void note(const std::string& path)
    {
        if (path.compare(0, watched.size(), watched) == 0) changes.push_back(path);
    }
    void noteRemoval(const std::string& path)
    {
        if (vt::util::PathKind::present(path)) note(path);
    }

    const std::string watched;
};

class InstallObstacleTest: public vt::test::EngineTest
{
};

}

TEST_F(InstallObstacleTest, APackageThatCannotGoInIsRefusedBeforeItIsUnpackedAndTriedAgainEachStart)
{
    const FileTree files = {{"a.txt", "new a"}, {"data/b.txt", "new b"}, {"data/deep/c.txt", "new c"}};
    const struct
    {
        const char* what;
        std::string targetDir;
        FileTree players;     ///< what the player has on the drive
        std::string inTheWay; ///< the path the warning names, relative to the product
        std::string kind;     ///< how the warning says it
    } cases[] = {
        {"a folder where a file goes", "game", {{"game/data/b.txt/mine.txt", "the player's"}}, "game/data/b.txt",
         "is a folder where the package puts a file"},
        {"a file where a folder goes", "game", {{"game/data", "the player's"}}, "game/data",
         "is a file where the package needs a folder"},
        {"a file where a deeper folder goes", "game", {{"game/data/deep", "the player's"}}, "game/data/deep",
         "is a file where the package needs a folder"},
        {"a file where the target folder goes", "game/lib", {{"game", "the player's"}}, "game",
         "is a file where the package needs a folder"},
    };
    for (const auto& c : cases)
    {
        const auto doomed = publish("doomed.zip", files, optionsFor("a.txt", c.targetDir));
        const auto other = publish("other.zip", {{"other.txt", "other"}}, optionsFor("other.txt", "other"));
        writeDescriptor({doomed.line, other.line});
        vt::test::writeTree(product, c.players);
        const std::string warning = "Not installing doomed.zip: " + inProduct(c.inTheWay) + " " + c.kind
                                    + "; the next start tries again";

        // The first start: the package is fetched, and refused before any
        // of the product's files is moved aside.
        {
            vt::test::LogCapture log;
            const auto engine = newEngine(&listener);
            engine->run();
            EXPECT_EQ(1u, log.count(warning)) << c.what;
            EXPECT_FALSE(vt::test::anyStartsWith(log.texts(), "Creating backup for " + packageFolder(doomed))) << c.what;
            EXPECT_FALSE(vt::test::anyStartsWith(log.texts(), "Error applying update ")) << c.what;
            EXPECT_TRUE(listener.errors.empty()) << c.what;
            EXPECT_EQ("other", productFile("other/other.txt")) << c.what;
            EXPECT_EQ(1, engine->transfers["doomed.zip"]) << c.what;
        }
        // The package file stays for the next start, and nothing else of it.
        EXPECT_TRUE(Poco::File(FileUtils::join(packageFolder(doomed), "doomed.zip")).exists()) << c.what;
        EXPECT_FALSE(Poco::File(FileUtils::join(packageFolder(doomed), "backup")).exists()) << c.what;
        EXPECT_FALSE(Poco::File(FileUtils::join(packageFolder(doomed), "unpack")).exists()) << c.what;

        // Every later start: one warning again, and nothing written for it.
        for (int start = 0; start < 2; ++start)
        {
            vt::test::LogCapture log;
            const auto engine = newEngine(&listener);
            auto* watching = new WatchingFileOperations(packageFolder(doomed));
            engine->setFileOperations(watching);
            engine->run();
            EXPECT_EQ(1u, log.count(warning)) << c.what;
            EXPECT_EQ(std::vector<std::string>{}, watching->changes) << c.what;
            EXPECT_EQ(0, engine->transfers["doomed.zip"]) << c.what;
        }
        for (const auto& file : c.players) EXPECT_EQ(file.second, productFile(file.first)) << c.what;

        // Once the player moves the thing away, the kept package goes in without a transfer.
        vt::test::removeTree(inProduct(c.inTheWay));
        const auto engine = newEngine(&listener);
        engine->run();
        const std::string target = c.targetDir + "/";
        for (const auto& file : files) EXPECT_EQ(file.second, productFile(target + file.first)) << c.what;
        EXPECT_EQ(0, engine->transfers["doomed.zip"]) << c.what;
        EXPECT_FALSE(Poco::File(packageFolder(doomed)).exists()) << c.what;
        TearDown();
    }
}

TEST_F(InstallObstacleTest, APackageForTwoFoldersIsRefusedOnlyWhereSomethingIsInTheWay)
{
    for (const bool blockedFirst : {false, true})
    {
        const auto package = publish("shared.zip", {{"x.txt", "new x"}}, optionsFor("x.txt", "one"));
        const std::string blocked = vt::test::withField(package.line, 5, "two");
        writeDescriptor(blockedFirst ? std::vector<std::string>{blocked, package.line}
                                     : std::vector<std::string>{package.line, blocked});
        vt::test::writeTree(product, {{"two/x.txt/mine.txt", "the player's"}});
        const std::string warning = "Not installing shared.zip: " + inProduct("two/x.txt")
                                    + " is a folder where the package puts a file; the next start tries again";
        const std::string packageFile = FileUtils::join(packageFolder(package), "shared.zip");

        {
            vt::test::LogCapture log;
            newEngine(&listener)->run();
            EXPECT_EQ("new x", productFile("one/x.txt")) << blockedFirst;
            EXPECT_EQ("the player's", productFile("two/x.txt/mine.txt")) << blockedFirst;
            EXPECT_EQ(1u, log.count(warning)) << blockedFirst;
            EXPECT_FALSE(vt::test::anyStartsWith(log.texts(), "Restoring backup ")) << blockedFirst;
            EXPECT_TRUE(listener.errors.empty()) << blockedFirst;
            // Kept for the folder still to be served.
            EXPECT_TRUE(Poco::File(packageFile).exists()) << blockedFirst;
        }
        // The next start refuses it again without a transfer and without writing.
        vt::test::LogCapture log;
        const auto engine = newEngine(&listener);
        auto* watching = new WatchingFileOperations(packageFolder(package));
        engine->setFileOperations(watching);
        engine->run();
        EXPECT_EQ(1u, log.count(warning)) << blockedFirst;
        EXPECT_EQ(0, engine->transfers["shared.zip"]) << blockedFirst;
        EXPECT_EQ(std::vector<std::string>{}, watching->changes) << blockedFirst;
        TearDown();
    }
}
