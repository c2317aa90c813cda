// Links planted on the drive that lead out of the product directory, and a
// product directory that disappears mid-run: nothing outside is written or deleted.

#include "support/EngineTest.h"
#include "support/FolderUpdater.h"
#include "support/LogCapture.h"
#include "support/RecordingListener.h"
#include "support/TestPackages.h"
#include "vtutil/FileTools.h"
#include "vtutil/FileUtils.h"

#include <Poco/File.h>
#include <Poco/Path.h>
#include <Poco/TemporaryFile.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <set>

using vt::test::FileTree;
using vt::test::FolderUpdater;
using vt::test::RecordingListener;
using vt::util::FileTools;
using vt::util::FileUtils;

namespace {

/// The engine's fixture with a folder beside the product directory that
/// nothing may write to or delete from.
class OutsideTheDriveTest: public vt::test::EngineTest
{
protected:
    // A Poco::TemporaryFile only reserves a name, so the folder has to be created here before a
    // test can list it or point a link at it.
    void SetUp() override
    {
        EngineTest::SetUp();
        Poco::File(outside.path()).createDirectories();
    }

    /// Every path below folder with its content ("/" for a folder).
    static std::set<std::string> snapshot(const std::string& folder, const std::string& prefix = "")
    {
        // Each entry carries its path and content, for example "game/" and "game/game.jar=outside
        // game". Comparing two sets therefore shows an added, a deleted and a rewritten file
        // alike.
        std::set<std::string> result;
        std::vector<std::string> names;
        Poco::File(folder).list(names);
        for (const auto& name : names)
        {
            const std::string path = FileUtils::join(folder, name);
            // isDirectory follows links, so isLink is asked as well; without it the walk would
            // descend through a link into another tree, or round in a circle.
            if (Poco::File(path).isDirectory() && !Poco::File(path).isLink())
            {
                result.insert(prefix + name + "/");
                const auto inner = snapshot(path, prefix + name + "/");
                result.insert(inner.begin(), inner.end());
            }
            else
            {
                result.insert(prefix + name + "=" + FileTools::readFile(path));
            }
        }
        return result;
    }

    // The destructor removes the folder with its content, so tests need not clean it up at the
    // end.
    Poco::TemporaryFile outside;
};

}

TEST_F(OutsideTheDriveTest, LinksThatLeadOutAreRefusedOrRemovedAndNothingOutsideChanges)
{
    // game is the package whose path meets the planted link; other has nothing to do with the link
    // and shows that the update carries on. Both are published once, before the loop, and their
    // descriptor lines are reused in every round.
    const auto game = publish("game.zip", {{"game.jar", "new game"}}, optionsFor("game.jar", "lib/game"));
    const auto other = publish("other.zip", {{"other.txt", "other"}}, optionsFor("other.txt", "other"));
    struct Case
    {
        std::string what;
        std::string link;    ///< planted link, relative to the product
        std::string target;  ///< where it leads, relative to the folder outside
        bool healed;         ///< in the temporary folder: removed, and the update goes on
        std::string message; ///< start of the line that refuses or removes it
    };
    // The targets are chosen so that following a link would do visible harm. With "lib" leading to
    // the outside folder, installing lib/game/game.jar would land on the existing game/game.jar
    // there and turn "outside game" into "new game".
    const Case cases[] = {
        {"the package's folder", ".tmp/" + game.md5, "", true, "Removing a link in the temporary folder: "},
        {"the temporary folder", ".tmp", "", true, "Removing a link in the temporary folder: "},
        {"the package file", ".tmp/" + game.md5 + "/game.zip", "game.zip", true,
         "Removing a link in the temporary folder: "},
        {"the package's validator", ".tmp/" + game.md5 + "/game.zip.validator", "game.zip", true,
         "Removing a link in the temporary folder: "},
        {"the package's kept record", ".tmp/" + game.md5 + "/game.zip.kept", "game.zip", true,
         "Removing a link in the temporary folder: "},
        {"the unpack folder", ".tmp/" + game.md5 + "/unpack", "unpack", true, "Removing a link in the temporary folder: "},
        {"the install record", ".tmp/" + game.md5 + ".install", "game.zip", true, "Removing a link in the temporary folder: "},
        {"the backup folder", ".tmp/" + game.md5 + "/backup", "backup", true, "Removing a link in the temporary folder: "},
        {"the folder of a second unpacking", ".tmp/" + game.md5 + "/unpack-again", "unpack", true,
         "Removing a link in the temporary folder: "},
        // The product's own content is the player's: a link there is refused, never removed.
        {"a folder above the target", "lib", "", false, "Error applying update game.jar: "},
    };
    for (const auto& c : cases)
    {
        // What lies beside the drive: folders named like the engine's own, with files in them.
        vt::test::writeTree(outside.path(), {{"unpack/keep.txt", "keep"}, {"backup/keep.txt", "keep"},
                                             {"game/game.jar", "outside game"}, {"game.zip", "not a package"}});
        // Taken after the outside files are written and before the engine runs, so that any
        // difference found later is the engine's doing.
        const auto before = snapshot(outside.path());
        const std::string link = FileUtils::join(product, c.link);
        // The link's parent, such as .tmp with the package's digest below it, may not exist yet,
        // and symlink does not create folders.
        Poco::File(Poco::Path(link).parent()).createDirectories();
        const std::string target = c.target.empty() ? outside.path() : FileUtils::join(outside.path(), c.target);
        ASSERT_EQ(0, ::symlink(target.c_str(), link.c_str())) << c.what;
        writeDescriptor({game.line, other.line});

        vt::test::LogCapture log;
        // A listener local to the round starts its count at zero; the fixture's own would add up
        // the finished calls of all the cases.
        RecordingListener listener;
        newEngine(&listener)->run();

        EXPECT_EQ(before, snapshot(outside.path())) << c.what;
        // For a removed link the log line must name the link's full path. For a refused one only
        // the start of the line is compared.
        EXPECT_TRUE(vt::test::anyStartsWith(log.texts(), c.message + (c.healed ? link : ""))) << c.what;
        EXPECT_EQ("other", FileTools::readFile(FileUtils::join(product, "other/other.txt"))) << c.what;
        if (c.healed)
        {
            EXPECT_EQ("new game", FileTools::readFile(FileUtils::join(product, "lib/game/game.jar"))) << c.what;
            // isLink throws for a path that is missing, so exists is asked first. A real file or
            // folder in the link's place is accepted.
            EXPECT_FALSE(Poco::File(link).exists() && Poco::File(link).isLink()) << c.what;
        }
        EXPECT_EQ(1, listener.finished) << c.what;
        // Called by hand to end the round, and by the test framework once more after the last one,
        // without a SetUp in between; it must therefore stand being repeated and must leave the
        // published packages in place.
        TearDown();
        // The outside folder is emptied and made again, so that a change made in one round cannot
        // show up as a difference in the next.
        vt::test::removeTree(outside.path());
        Poco::File(outside.path()).createDirectories();
    }
}

TEST_F(OutsideTheDriveTest, AProductFileThatIsALinkIsReplacedNotWrittenThrough)
{
    vt::test::writeTree(outside.path(), {{"real.txt", "outside"}});
    // Writing a.txt and removing it again leaves the product folder in place with the name free;
    // symlink fails when its name is already taken.
    vt::test::writeTree(product, {{"a.txt", ""}});
    vt::test::removeTree(FileUtils::join(product, "a.txt"));
    ASSERT_EQ(0, ::symlink(FileUtils::join(outside.path(), "real.txt").c_str(), FileUtils::join(product, "a.txt").c_str()));
    writeDescriptor({publish("a.zip", {{"a.txt", "new a"}}, optionsFor("a.txt")).line});

    newEngine()->run();
    // Two outcomes are checked together: the name now holds a real file with the new content, and
    // the file the link led to still reads "outside".
    EXPECT_FALSE(Poco::File(FileUtils::join(product, "a.txt")).isLink());
    EXPECT_EQ("new a", FileTools::readFile(FileUtils::join(product, "a.txt")));
    EXPECT_EQ("outside", FileTools::readFile(FileUtils::join(outside.path(), "real.txt")));
}

TEST_F(OutsideTheDriveTest, APlayersFileWhereThePackageNeedsAFolderIsKeptAndLoggedOnce)
{
    // game/sub is a file here, while the package's sub/x.txt needs a folder of that same name
    // below game.
    vt::test::writeTree(product, {{"game/sub", "the player's file"}});
    const auto blocked = publish("blocked.zip", {{"sub/x.txt", "x"}}, optionsFor("sub/x.txt", "game"));
    const auto other = publish("other.zip", {{"other.txt", "other"}}, optionsFor("other.txt"));
    writeDescriptor({blocked.line, other.line});

    vt::test::LogCapture log;
    newEngine(&listener)->run();
    EXPECT_EQ("the player's file", FileTools::readFile(FileUtils::join(product, "game/sub")));
    EXPECT_EQ("other", FileTools::readFile(FileUtils::join(product, "other.txt")));
    EXPECT_TRUE(listener.errors.empty());
    const auto texts = log.texts();
    const std::string path = FileUtils::join(product, "game/sub");
    // The line must start with the package's name and contain the blocked path somewhere. Counting
    // to exactly one also catches a message that is repeated for the same package.
    EXPECT_EQ(1, std::count_if(texts.begin(), texts.end(), [&](const std::string& t) {
                  return t.find("Not installing blocked.zip: ") == 0 && t.find(path) != std::string::npos;
              }));
}

namespace {

/// Pulls the drive during the first download: the product directory goes away.
class DrivePulledUpdater: public FolderUpdater
{
public:
    DrivePulledUpdater(const std::string& product, const std::string& server, const std::string& away):
        FolderUpdater(vt::util::ProductPaths(product), server)
    {
        // The hook runs before a fetch and renames the directory once. If rename fails, pulled
        // stays false and the next fetch tries again. The two paths are captured by value, but
        // pulled is reached through this, so the updater must outlive the hook's use.
        folder->beforeFetch = [this, product, away](const std::string&) {
            if (!pulled) pulled = std::rename(product.c_str(), away.c_str()) == 0;
        };
    }

    // The test asserts this flag, since without a successful rename its other checks would say
    // nothing about a vanished directory.
    bool pulled = false;
};

}

TEST_F(OutsideTheDriveTest, AProductDirectoryThatVanishesStopsTheEngine)
{
    // Two packages are needed: the directory goes away at the first download, and the second
    // package shows whether the engine went on regardless.
    writeDescriptor({publish("one.zip", {{"one.txt", "1"}}, optionsFor("one.txt")).line,
                     publish("two.zip", {{"two.txt", "2"}}, optionsFor("two.txt")).line});
    // The new place lies beside the outside folder and not in it, so that folder's cleanup does
    // not cover it. It must be on the product's file system, as rename does not cross from one to
    // another.
    const std::string away = outside.path() + "-drive";
    // Drops the final character of product, its trailing slash, to get the plain directory path
    // for the rename back.
    const std::string productPath = product.substr(0, product.size() - 1);

    vt::test::LogCapture log;
    DrivePulledUpdater engine(product, serverFolder.path(), away);
    engine.setListener(&listener);
    engine.run();
    // Noted before anything is tidied up, because the next lines remove the evidence. A recreated
    // directory has to go first: rename cannot replace one that has content.
    const bool recreated = Poco::File(productPath).exists();
    if (recreated) vt::test::removeTree(productPath);
    // The product is put back before the remaining checks, so that two.txt is looked for in the
    // real directory and a failing check cannot leave it stranded.
    ASSERT_EQ(0, std::rename(away.c_str(), productPath.c_str()));

    ASSERT_TRUE(engine.pulled);
    EXPECT_FALSE(recreated);
    EXPECT_EQ(1u, log.count("The product directory " + product + " is gone; the update stops"));
    EXPECT_FALSE(Poco::File(FileUtils::join(product, "two.txt")).exists());
    EXPECT_EQ(1, listener.finished);
}
