// What an update leaves in ".tmp": only what the current descriptor still needs.

#include "support/EngineTest.h"
#include "support/FolderUpdater.h"
#include "support/LogCapture.h"
#include "support/SmallDrive.h"
#include "support/TestPackages.h"
#include "vtupdater/descriptor/UpdateInfo.h"
#include "vtupdater/install/InstallRecord.h"
#include "vtutil/FileTools.h"
#include "vtutil/FileUtils.h"

#include <Poco/File.h>
#include <Poco/String.h>
#include <Poco/TemporaryFile.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

using vt::test::FileTree;
using vt::test::TestPackage;
using vt::util::FileTools;
using vt::util::FileUtils;

namespace {

class TempFolderTidyingTest: public vt::test::EngineTest
{
protected:
    /// Leaves the first half of the package in its folder, as a cut download does.
    void keepPartOf(const TestPackage& package, const std::string& name)
    {
        const std::string bytes = FileTools::readFile(package.file);
        vt::test::writeTree(packageFolder(package), {{name, bytes.substr(0, bytes.size() / 2)},
                                                     {name + ".validator", "\"an-etag\""}});
        recordKept(package, name);
    }

    bool present(const std::string& path) const { return Poco::File(path).exists(); }

    /// A folder off the drive.
    Poco::TemporaryFile outside;
};

}

TEST_F(TempFolderTidyingTest, FoldersOfPackagesNoLongerListedGoAtTheEndOfTheUpdate)
{
    Poco::File(outside.path()).createDirectories();
    const struct
    {
        const char* what;
        bool somethingToInstall;  ///< else the check finds nothing to do and no run follows
    } cases[] = {
        {"a run that installs", true},
        {"a check that finds everything up to date", false},
    };
    for (const auto& c : cases)
    {
        // Release 1 was being fetched when the drive was pulled.
        const auto replaced = publish("game.zip", {{"game.jar", "release 1"}}, optionsFor("game.jar"));
        keepPartOf(replaced, "game.zip");
        // A package the new release still lists, kept for a later start.
        const auto stillListed = publish("tools.zip", {{"tool.txt", "tool 2"}}, optionsFor("tool.txt", "tools"));
        keepPartOf(stillListed, "tools.zip");
        vt::test::writeTree(product, {{"tools/tool.txt", "tool 2"}});
        // An installation that cannot be settled: its target folder now leads off the drive.
        const std::string recordedMd5(32, 'c');
        const std::string recorded = FileUtils::join(paths.tempDir, recordedMd5);
        vt::test::writeTree(recorded, {{"old.zip", "its package"}});
        vt::updater::InstallRecord record;
        record.packageName = "old.zip";
        record.packageMd5 = recordedMd5;
        record.targetDir = "away";
        record.files.push_back({"f.txt", vt::updater::FileDigest::ofHex(vt::test::md5Of("f")), false});
        std::ostringstream text;
        record.write(text);
        vt::test::writeTree(paths.tempDir, {{recordedMd5 + ".install", text.str()}});
        ASSERT_EQ(0, ::symlink(outside.path().c_str(), inProduct("away").c_str()));

        const auto release2 = publish("game2.zip", {{"game.jar", "release 2"}}, optionsFor("game.jar"));
        if (!c.somethingToInstall) vt::test::writeTree(product, {{"game.jar", "release 2"}});
        writeDescriptor({release2.line, stillListed.line});

        vt::test::LogCapture log;
        const auto engine = newEngine(&listener);
        if (engine->checkForUpdates() != 0) engine->run();
        EXPECT_TRUE(vt::test::anyStartsWith(log.texts(), "Cannot settle the interrupted installation ")) << c.what;

        EXPECT_FALSE(present(packageFolder(replaced))) << c.what;
        EXPECT_EQ(1u, log.count("Removing " + packageFolder(replaced) + ": the update no longer lists it")) << c.what;
        EXPECT_TRUE(present(FileUtils::join(packageFolder(stillListed), "tools.zip"))) << c.what;
        EXPECT_EQ("its package", FileTools::readFile(FileUtils::join(recorded, "old.zip"))) << c.what;
        EXPECT_TRUE(present(FileUtils::join(paths.tempDir, recordedMd5 + ".install"))) << c.what;
        std::vector<std::string> offTheDrive;
        Poco::File(outside.path()).list(offTheDrive);
        EXPECT_TRUE(offTheDrive.empty()) << c.what;
        TearDown();
    }
}

TEST_F(TempFolderTidyingTest, NothingIsRemovedWhenTheDescriptorCouldNotBeRead)
{
    const auto kept = publish("game.zip", {{"game.jar", "release 1"}}, optionsFor("game.jar"));
    keepPartOf(kept, "game.zip");
    // The server answered nothing: an empty descriptor.
    writeDescriptor({});

    const auto engine = newEngine(&listener);
    EXPECT_EQ(0, engine->checkForUpdates());
    engine->run();
    EXPECT_TRUE(present(FileUtils::join(packageFolder(kept), "game.zip")));
}

TEST_F(TempFolderTidyingTest, APackageTheDriveHasNoRoomToUnpackDoesNotKeepItsBytes)
{
    // A 4 MiB drive keeps about 200 KiB free: the 2.2 MiB package fits, and
    // so would its files, but not both.
    const vt::test::SmallDrive drive(product, "4m");
    if (!drive.mounted()) GTEST_SKIP() << "cannot mount a small file system here (needs root)";
    const std::string content = vt::test::noise(2200 * 1024);
    const TestPackage package = publishRaw("big.zip", {{"big.bin", content}, {"big.bin.MD5", vt::test::md5Of(content)}},
                                           "big.bin", vt::test::md5Of(content));
    writeDescriptor({package.line});

    for (int start = 0; start < 2; ++start)
    {
        vt::test::LogCapture log;
        newEngine(&listener)->run();
        EXPECT_TRUE(vt::test::anyStartsWith(log.texts(), "Not enough free space on the drive for ")) << start;
        EXPECT_FALSE(present(packageFolder(package))) << start;
        EXPECT_FALSE(present(inProduct("big.bin"))) << start;
    }
    emptyProduct();
}
