// The process dies at every single change an installation makes to the
// drive; the next start must leave every package wholly old or wholly new.

#include "support/EngineTest.h"
#include "support/FolderUpdater.h"
#include "support/LogCapture.h"
#include "support/TestHttpsServer.h"
#include "support/TestPackages.h"
#include "vtupdater/download/HttpUpdateSource.h"
#include "vtutil/Constants.h"
#include "vtutil/storage/FileOperations.h"
#include "vtutil/FileTools.h"
#include "vtutil/FileUtils.h"

#include <Poco/File.h>
#include <Poco/String.h>
#include <Poco/TemporaryFile.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

using vt::test::FileTree;
using vt::test::FolderUpdater;
using vt::util::FileTools;
using vt::util::FileUtils;

namespace {

/// Thrown in place of a change to stand for the process dying just before it.
struct ProcessDied
{
};

/// How the change the process dies at is left on the drive. A pulled FAT
/// stick may keep a rename's new name and not yet have dropped the old one
/// (one file under both names), or have dropped the old name without the
/// new one reaching it (the file under neither).
enum class Split
{
    None,
    BothNames,
    NoName,
};

/// Performs changes until the chosen one, which it replaces by dying; 0 never
/// dies. The change it died at is told to refused, when given. With a split,
/// a rename it dies at is left half done that way.
class DyingFileOperations: public vt::util::FileOperations
{
public:
    explicit DyingFileOperations(int dieAt, std::string* refused = nullptr, Split split = Split::None):
        dieAt(dieAt), refused(refused), split(split)
    {
    }

    void makeFolders(const std::string& path) override { step("make " + path), FileOperations::makeFolders(path); }
    void makeFolderTree(const std::string& root, const std::vector<std::string>& below) override
    {
        step("make " + root), FileOperations::makeFolderTree(root, below);
    }
    void writeFile(const std::string& path, const std::function<void(std::ostream&)>& fill) override
    {
        step("write " + path), FileOperations::writeFile(path, fill);
    }
    void copyFile(const std::string& source, const std::string& destination) override
    {
        step("copy " + source + " -> " + destination), FileOperations::copyFile(source, destination);
    }
    void rename(const std::string& source, const std::string& destination) override
    {
        // Refused as a drive refuses a move, changing nothing.
        if (destination == refusedMove && source.find("/unpack/") != std::string::npos)
        {
            throw Poco::FileException("The drive refuses the move", destination);
        }
        step("rename " + source + " -> " + destination, [&] {
            if (split == Split::BothNames) FileOperations::copyFile(source, destination);
            if (split == Split::NoName) FileOperations::remove(source);
        });
        FileOperations::rename(source, destination);
    }
    void remove(const std::string& path) override { step("remove " + path), FileOperations::remove(path); }
    void deleteIfExists(const std::string& path) override { step("remove tree " + path), FileOperations::deleteIfExists(path); }
    void removeKeepingSpaceUntilFlushed(const std::vector<std::string>& paths) override
    {
        for (const auto& path : paths)
        {
            step("remove " + path);
            FileOperations::removeKeepingSpaceUntilFlushed({path});
        }
    }
    // Counted but not carried out: a process that dies loses nothing the
    // kernel holds, and real flushes would make hundreds of runs slow.
    void sync(const std::string& path) override { step("sync " + path); }
    void syncDrive(const std::string& path) override { step("sync drive " + path); }

    int performed = 0;
    /// A new file's move in to this path fails, when set.
    std::string refusedMove;
    /// The changes performed, in their order.
    std::vector<std::string> changes;

private:
    void step(const std::string& change, const std::function<void()>& halfDone = {})
    {
        if (performed + 1 == dieAt)
        {
            if (refused) *refused = change;
            if (halfDone) halfDone();
            throw ProcessDied();
        }
        ++performed;
        changes.push_back(change);
    }

    const int dieAt;
    std::string* const refused;
    const Split split;
};

/// A rename of a product file into a package's backup folder.
bool isMoveIntoBackup(const std::string& change)
{
    const std::size_t arrow = change.find(" -> ");
    return change.compare(0, 7, "rename ") == 0 && arrow != std::string::npos
           && change.find("/backup/", arrow) != std::string::npos;
}

/// A rename of a file out of a package's backup folder back into the product.
bool isMoveOutOfBackup(const std::string& change)
{
    const std::size_t arrow = change.find(" -> ");
    return change.compare(0, 7, "rename ") == 0 && arrow != std::string::npos
           && change.find("/backup/") < arrow;
}

/// Two versions of two packages; the second package goes into a sub-folder.
struct Package
{
    std::string targetDir;
    FileTree oldFiles;
    FileTree newFiles;
};

const std::vector<Package> PACKAGES = {
    {"",
     {{"check.txt", "check 1"}, {"a.txt", "a 1"}, {"sub/b.txt", "b 1"}, {"same.txt", "same"}, {"z.txt", "z 1"}},
     {{"check.txt", "check 2"}, {"a.txt", "a 2"}, {"sub/b.txt", "b 2"}, {"same.txt", "same"}, {"z.txt", "z 2"},
      {"sub/deeper/added.txt", "added 2"}}},
    {"lib/tools",
     {{"tool.jar", "tool 1"}, {"doc/readme.txt", "readme 1"}},
     {{"tool.jar", "tool 2"}, {"doc/readme.txt", "readme 2"}, {"doc/extra.txt", "extra 2"}}},
};

/// A file of the player's, next to the packages' files.
const std::string PLAYERS_FILE = "sub/saves/player.sav";

enum class State
{
    Old,
    New,
    Mixed
};

class InstallCrashTest: public vt::test::EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        // Every full run ends by starting "fatattr", whose child closes each
        // descriptor up to this limit; hundreds of runs make that the bulk of the time.
        ::getrlimit(RLIMIT_NOFILE, &savedLimit);
        struct rlimit fewer = savedLimit;
        fewer.rlim_cur = std::min<rlim_t>(savedLimit.rlim_cur, 256);
        ::setrlimit(RLIMIT_NOFILE, &fewer);
        std::vector<std::string> lines;
        for (const auto& package : PACKAGES)
        {
            const std::string name = "p" + std::to_string(lines.size()) + ".zip";
            const auto options = optionsFor(package.newFiles.begin()->first, package.targetDir);
            lines.push_back(publish(name, package.newFiles, options).line);
        }
        writeDescriptor(lines);
    }

    void TearDown() override
    {
        EngineTest::TearDown();
        ::setrlimit(RLIMIT_NOFILE, &savedLimit);
    }

    /// The product with the old version of every package and the player's own file.
    void installOldVersions()
    {
        emptyProduct();
        for (const auto& package : PACKAGES) vt::test::writeTree(target(package), package.oldFiles);
        vt::test::writeTree(product, {{PLAYERS_FILE, "the player's own"}});
    }

    bool playersFileIntact() const { return FileTools::readFile(FileUtils::join(product, PLAYERS_FILE)) == "the player's own"; }

    std::string target(const Package& package) const
    {
        return package.targetDir.empty() ? product : FileUtils::join(product, package.targetDir);
    }

    static bool holds(const std::string& folder, const FileTree& files)
    {
        for (const auto& file : files)
        {
            const std::string path = FileUtils::join(folder, file.first);
            if (!Poco::File(path).exists() || FileTools::readFile(path) != file.second) return false;
        }
        return true;
    }

    State stateOf(const Package& package) const
    {
        const std::string folder = target(package);
        if (holds(folder, package.newFiles)) return State::New;
        // Wholly old: the old files, and none of the files only the new version has.
        if (!holds(folder, package.oldFiles)) return State::Mixed;
        for (const auto& file : package.newFiles)
        {
            if (!package.oldFiles.count(file.first) && Poco::File(FileUtils::join(folder, file.first)).exists())
            {
                return State::Mixed;
            }
        }
        return State::Old;
    }

    /// Names in the temporary folder that are install records, complete or not.
    std::vector<std::string> records() const
    {
        std::vector<std::string> found;
        for (const auto& name : tempContent())
        {
            if (name.find(".install") != std::string::npos) found.push_back(name);
        }
        return found;
    }

    /// An engine as a new start of the program makes one, whose changes
    /// stop at dieAt (never for 0) and whose flushes are only counted.
    std::unique_ptr<FolderUpdater> newEngine(int dieAt = 0, std::string* refused = nullptr, Split split = Split::None) const
    {
        auto engine = EngineTest::newEngine();
        auto* operations = new DyingFileOperations(dieAt, refused, split);
        operations->refusedMove = refusedMove;
        engine->setFileOperations(operations);
        return engine;
    }

    /// Runs an update that dies at change dieAt; false when it finished
    /// first. refusedChange tells the change it died at.
    bool runDyingAt(int dieAt, Split split = Split::None)
    {
        refusedChange.clear();
        try
        {
            newEngine(dieAt, &refusedChange, split)->run();
        }
        catch (const ProcessDied&)
        {
            return true;
        }
        return false;
    }

    /// A start that settles what a run left and dies at change dieAt of it,
    /// then the start after it, which settles for good; false when the first
    /// finished without dying.
    bool settleDyingAt(int dieAt) const
    {
        bool died = false;
        try
        {
            newEngine(dieAt)->recoverInterruptedInstall();
        }
        catch (const ProcessDied&)
        {
            died = true;
        }
        newEngine()->recoverInterruptedInstall();
        return died;
    }

    /// Overwrites every file waiting in an unpack folder, so that an
    /// installation left behind can no longer be finished.
    void damageUnpackedFiles() const
    {
        for (const auto& name : tempContent())
        {
            const std::string unpack = FileUtils::join(FileUtils::join(paths.tempDir, name), "unpack");
            if (!Poco::File(unpack).exists()) continue;
            std::vector<std::string> waiting;
            collectFiles(unpack, waiting);
            for (const auto& path : waiting) std::ofstream(path, std::ios::trunc) << "damaged";
        }
    }

    /// Overwrites every package file kept in the temporary folder, partial ones too.
    void damagePackageFiles() const
    {
        for (const auto& name : tempContent())
        {
            const std::string folder = FileUtils::join(paths.tempDir, name);
            if (!Poco::File(folder).isDirectory()) continue;
            std::vector<std::string> kept;
            Poco::File(folder).list(kept);
            for (const auto& file : kept)
            {
                const auto endsWith = [&file](const std::string& suffix) {
                    return file.size() > suffix.size() && file.compare(file.size() - suffix.size(), suffix.size(), suffix) == 0;
                };
                if (endsWith(".zip") || endsWith(".parts"))
                {
                    std::ofstream(FileUtils::join(folder, file), std::ios::trunc) << "damaged";
                }
            }
        }
    }

    static void collectFiles(const std::string& folder, std::vector<std::string>& found)
    {
        std::vector<std::string> names;
        Poco::File(folder).list(names);
        for (const auto& name : names)
        {
            const std::string path = FileUtils::join(folder, name);
            if (Poco::File(path).isDirectory()) collectFiles(path, found);
            else found.push_back(path);
        }
    }

    struct rlimit savedLimit = {};
    std::string refusedChange;
    /// Where every engine's move of a new file in fails, when set.
    std::string refusedMove;
};

}

/// The one line that says how a left installation was settled, or empty.
std::string settledLine(const vt::test::LogCapture& log)
{
    for (const auto& text : log.texts())
    {
        if (text.find("Finished the interrupted installation of ") == 0
            || text.find("Undid the interrupted installation of ") == 0)
        {
            return text;
        }
    }
    return "";
}

TEST_F(InstallCrashTest, EveryPackageIsWhollyOldOrWhollyNewAfterTheNextStart)
{
    int changes = 0;
    int finished = 0;
    int movesIntoBackup = 0;
    for (int dieAt = 1;; ++dieAt)
    {
        installOldVersions();
        if (!runDyingAt(dieAt))
        {
            changes = dieAt - 1;
            break;
        }
        if (isMoveIntoBackup(refusedChange)) ++movesIntoBackup;
        const auto names = records();
        const bool recordLeft = std::any_of(names.begin(), names.end(), [](const std::string& name) {
            return name.size() > 8 && name.compare(name.size() - 8, 8, ".install") == 0;
        });
        {
            vt::test::LogCapture log;
            newEngine()->recoverInterruptedInstall();
            const std::string line = settledLine(log);
            EXPECT_EQ(recordLeft, !line.empty()) << "change " << dieAt;
            if (line.find("Finished") == 0) ++finished;
            EXPECT_EQ(recordLeft ? 1u : 0u, log.count(line)) << "change " << dieAt;
        }
        EXPECT_TRUE(records().empty()) << "change " << dieAt;
        for (std::size_t i = 0; i < PACKAGES.size(); ++i)
        {
            EXPECT_NE(State::Mixed, stateOf(PACKAGES[i])) << "package " << i << " after dying at change " << dieAt;
        }

        // The next full run brings everything up to date and clears the temporary folder.
        newEngine()->run();
        for (std::size_t i = 0; i < PACKAGES.size(); ++i)
        {
            EXPECT_EQ(State::New, stateOf(PACKAGES[i])) << "package " << i << " after dying at change " << dieAt;
        }
        std::vector<std::string> left;
        Poco::File(paths.tempDir).list(left);
        EXPECT_TRUE(left.empty()) << "change " << dieAt << ": " << (left.empty() ? "" : left.front());
    }
    // Unpacking, backing up, the record and the moves of two packages.
    EXPECT_GT(changes, 30);
    EXPECT_GT(finished, 0);
    // The sweep died once at each replaced file's move aside: five of the first package, two of the second.
    EXPECT_EQ(7, movesIntoBackup);
}

TEST_F(InstallCrashTest, TheScratchLeftForAfterTheLaunchIsClearedThenOrByTheNextStartWhereverTheProcessDies)
{
    // As the program runs it: the run leaves the scratch, the product starts,
    // then the scratch goes. The process dies at each change of both.
    // By name, as the clearing removes; the unpacking empties its folders as a tree before it begins.
    const auto isScratchRemoval = [](const std::string& change) {
        return change.compare(0, 7, "remove ") == 0 && change.compare(0, 12, "remove tree ") != 0
               && (change.find("/backup") != std::string::npos || change.find("/unpack") != std::string::npos
                   || Poco::endsWith(change, std::string(".install")) || Poco::endsWith(change, std::string(".zip")));
    };
    int diedWhileClearing = 0;
    for (int dieAt = 1;; ++dieAt)
    {
        installOldVersions();
        Poco::SharedPtr<DyingFileOperations> operations(new DyingFileOperations(dieAt));
        auto engine = EngineTest::newEngine();
        engine->setFileOperations(operations);
        engine->leaveScratchForLaunch();
        bool ranToTheLaunch = false;
        bool died = false;
        try
        {
            engine->run();
            ranToTheLaunch = true;
            // Where the product starts: new, and nothing of the scratch removed for it yet.
            for (const auto& package : PACKAGES) EXPECT_EQ(State::New, stateOf(package)) << "change " << dieAt;
            EXPECT_EQ(0, std::count_if(operations->changes.begin(), operations->changes.end(), isScratchRemoval))
                << "change " << dieAt;
            EXPECT_EQ(PACKAGES.size(), records().size()) << "change " << dieAt;
            engine->clearInstalledScratch();
        }
        catch (const ProcessDied&)
        {
            died = true;
            if (ranToTheLaunch) ++diedWhileClearing;
        }
        if (!died)
        {
            // Nothing left once the scratch is cleared.
            const auto left = tempContent();
            EXPECT_TRUE(left.empty()) << (left.empty() ? "" : left.front());
            break;
        }
        newEngine()->recoverInterruptedInstall();
        EXPECT_TRUE(records().empty()) << "change " << dieAt;
        for (const auto& package : PACKAGES) EXPECT_NE(State::Mixed, stateOf(package)) << "change " << dieAt;
        if (ranToTheLaunch)
        {
            for (const auto& package : PACKAGES) EXPECT_EQ(State::New, stateOf(package)) << "change " << dieAt;
        }
        newEngine()->run();
        for (const auto& package : PACKAGES) EXPECT_EQ(State::New, stateOf(package)) << "change " << dieAt;
        const auto left = tempContent();
        EXPECT_TRUE(left.empty()) << "change " << dieAt << ": " << (left.empty() ? "" : left.front());
    }
    // Each package's backup, unpack folder, package file, record and marks.
    EXPECT_GT(diedWhileClearing, 20);
}

TEST_F(InstallCrashTest, DyingAgainWhileSettlingStillEndsWhollyOldOrNew)
{
    // A sample of the points where a record is left (every fourth): each
    // needs a whole series of settling runs.
    int recordsLeft = 0;
    for (int dieAt = 1;; ++dieAt)
    {
        installOldVersions();
        if (!runDyingAt(dieAt)) break;
        if (records().empty() || recordsLeft++ % 4 != 0) continue;
        // Die at each change of the settling too; the start after that settles for good.
        for (int settleDiesAt = 1;; ++settleDiesAt)
        {
            const bool died = settleDyingAt(settleDiesAt);
            EXPECT_TRUE(records().empty()) << dieAt << "/" << settleDiesAt;
            for (std::size_t i = 0; i < PACKAGES.size(); ++i)
            {
                EXPECT_NE(State::Mixed, stateOf(PACKAGES[i])) << "package " << i << ", " << dieAt << "/" << settleDiesAt;
            }
            if (!died) break;
            installOldVersions();
            ASSERT_TRUE(runDyingAt(dieAt));
        }
    }
}

TEST_F(InstallCrashTest, AnInterruptedInstallIsNotSettledOnceTheProductHasStarted)
{
    // The first change that leaves a package half moved.
    int dieAt = 1;
    for (;; ++dieAt)
    {
        installOldVersions();
        ASSERT_TRUE(runDyingAt(dieAt)) << "no change leaves a package half moved";
        if (stateOf(PACKAGES[0]) == State::Mixed || stateOf(PACKAGES[1]) == State::Mixed) break;
    }
    const auto left = records();
    ASSERT_FALSE(left.empty());

    // The launch came first: nothing of the product may move under it.
    auto started = newEngine();
    started->closeProductForLaunch();
    started->recoverInterruptedInstall();
    EXPECT_EQ(left, records()) << "change " << dieAt;
    EXPECT_TRUE(stateOf(PACKAGES[0]) == State::Mixed || stateOf(PACKAGES[1]) == State::Mixed) << "change " << dieAt;

    // The next start settles it.
    newEngine()->recoverInterruptedInstall();
    EXPECT_TRUE(records().empty()) << "change " << dieAt;
    for (const auto& package : PACKAGES) EXPECT_NE(State::Mixed, stateOf(package)) << "change " << dieAt;
}

TEST_F(InstallCrashTest, AMoveThatFailsIsUndoneEvenWhenTheProcessDiesWhileUndoing)
{
    // The drive refuses the move of the package's z.txt, on every start: it
    // fails after a.txt, same.txt and sub/... have moved, and the package is put back.
    const Package& package = PACKAGES[0];
    refusedMove = FileUtils::join(product, "z.txt");
    int changes = 0;
    int movesBack = 0;
    for (int dieAt = 1;; ++dieAt)
    {
        installOldVersions();
        const bool died = runDyingAt(dieAt);
        if (died && isMoveOutOfBackup(refusedChange)) ++movesBack;
        {
            newEngine()->recoverInterruptedInstall();
        }
        EXPECT_TRUE(records().empty()) << "change " << dieAt;
        EXPECT_TRUE(holds(product, package.oldFiles)) << "change " << dieAt;
        EXPECT_FALSE(Poco::File(FileUtils::join(product, "sub/deeper/added.txt")).exists()) << "change " << dieAt;
        EXPECT_NE(State::Mixed, stateOf(PACKAGES[1])) << "change " << dieAt;
        if (!died)
        {
            changes = dieAt - 1;
            break;
        }
    }
    EXPECT_GT(changes, 20);
    // It died once at each move back of the undoing: every replaced file.
    EXPECT_EQ(5, movesBack);
}

TEST_F(InstallCrashTest, EachStepIsOnTheDriveBeforeTheNextReliesOnIt)
{
    // A drive without a journal may keep a later write and lose an earlier
    // one when it is pulled out: only a flush orders them.
    installOldVersions();
    Poco::SharedPtr<DyingFileOperations> operations(new DyingFileOperations(0));
    auto engine = EngineTest::newEngine();
    engine->setFileOperations(operations);
    engine->run();
    ASSERT_EQ(State::New, stateOf(PACKAGES[0]));
    ASSERT_EQ(State::New, stateOf(PACKAGES[1]));

    const auto isMoveIn = [](const std::string& change) {
        return change.compare(0, 7, "rename ") == 0 && change.find("/unpack/") < change.find(" -> ");
    };
    // The last file each package moves in is its check file.
    std::set<std::size_t> checkFileMoves;
    for (std::size_t i = 0; i < operations->changes.size(); ++i)
    {
        if (!isMoveIn(operations->changes[i])) continue;
        const std::string folder = operations->changes[i].substr(0, operations->changes[i].find("/unpack/"));
        const bool laterOfSamePackage = std::any_of(operations->changes.begin() + static_cast<long>(i) + 1, operations->changes.end(),
                                                    [&](const std::string& later) { return isMoveIn(later) && later.compare(0, folder.size(), folder) == 0; });
        if (!laterOfSamePackage) checkFileMoves.insert(i);
    }
    ASSERT_EQ(2u, checkFileMoves.size());
    // Each package's list of installed files moves in before its check file.
    const auto isListMoveIn = [](const std::string& change) {
        return change.compare(0, 7, "rename ") == 0 && change.find("/.lib/installed/") > change.find(" -> ")
               && change.find("/.lib/installed/") != std::string::npos;
    };
    for (const std::size_t checkFileMove : checkFileMoves)
    {
        const std::string& change = operations->changes[checkFileMove];
        const std::string folder = change.substr(0, change.find("/unpack/") + 1);
        EXPECT_EQ(1, std::count_if(operations->changes.begin(), operations->changes.begin() + static_cast<long>(checkFileMove),
                                   [&](const std::string& earlier) {
                                       return isListMoveIn(earlier) && earlier.compare(0, folder.size(), folder) == 0;
                                   }))
            << change;
    }

    // What was changed since the last flush of the drive.
    std::set<std::string> unflushed;
    int movesAside = 0;
    int movesIn = 0;
    int listMovesIn = 0;
    for (std::size_t i = 0; i < operations->changes.size(); ++i)
    {
        const std::string& change = operations->changes[i];
        if (change.compare(0, 11, "sync drive ") == 0)
        {
            unflushed.clear();
        }
        else if (change.compare(0, 6, "write ") == 0 && Poco::endsWith(change, std::string(".install")))
        {
            unflushed.insert("record");
        }
        else if (change.compare(0, 6, "write ") == 0 && Poco::endsWith(change, std::string("/moved-aside")))
        {
            EXPECT_EQ(0u, unflushed.count("move aside")) << change;
            unflushed.insert("mark");
        }
        else if (change.compare(0, 5, "make ") == 0)
        {
            unflushed.insert("folder");
        }
        else if (isMoveIntoBackup(change))
        {
            ++movesAside;
            EXPECT_EQ(0u, unflushed.count("record")) << change;
            EXPECT_EQ(0u, unflushed.count("folder")) << change;
            unflushed.insert("move aside");
        }
        else if (isListMoveIn(change))
        {
            ++listMovesIn;
            EXPECT_EQ(0u, unflushed.count("move aside")) << change;
            EXPECT_EQ(0u, unflushed.count("mark")) << change;
            unflushed.insert("move in");
        }
        else if (isMoveIn(change))
        {
            ++movesIn;
            EXPECT_EQ(0u, unflushed.count("move aside")) << change;
            EXPECT_EQ(0u, unflushed.count("mark")) << change;
            if (checkFileMoves.count(i))
            {
                EXPECT_EQ(0u, unflushed.count("move in")) << change;
            }
            unflushed.insert(checkFileMoves.count(i) ? "check file in" : "move in");
        }
        else if (change.compare(0, 7, "remove ") == 0 && Poco::endsWith(change, std::string(".install")))
        {
            EXPECT_EQ(0u, unflushed.count("check file in")) << change;
            EXPECT_EQ(0u, unflushed.count("move in")) << change;
        }
    }
    EXPECT_EQ(7, movesAside);
    EXPECT_EQ(9, movesIn);
    EXPECT_EQ(2, listMovesIn);
}

TEST_F(InstallCrashTest, ARenameThatAPulledStickSplitNeverMixesOrLosesAFile)
{
    // On a FAT stick a rename between two folders is two writes in no fixed
    // order: a pull can leave the file under both names or under neither.
    // Every rename of an update is cut both ways.
    int renames = 0;
    int keptAside = 0;
    for (const Split split : {Split::BothNames, Split::NoName})
    {
        for (int dieAt = 1;; ++dieAt)
        {
            installOldVersions();
            if (!runDyingAt(dieAt, split)) break;
            if (refusedChange.compare(0, 7, "rename ") != 0) continue;
            ++renames;
            newEngine()->recoverInterruptedInstall();
            EXPECT_TRUE(records().empty()) << refusedChange;
            for (std::size_t i = 0; i < PACKAGES.size(); ++i)
            {
                EXPECT_NE(State::Mixed, stateOf(PACKAGES[i])) << "package " << i << " after " << refusedChange;
            }
            EXPECT_TRUE(playersFileIntact()) << refusedChange;

            newEngine()->run();
            for (const auto& package : PACKAGES) EXPECT_EQ(State::New, stateOf(package)) << refusedChange;
            EXPECT_TRUE(playersFileIntact()) << refusedChange;
            // Only names that may share one space stay, and only there.
            const auto left = tempContent();
            EXPECT_TRUE(left.empty() || left == std::vector<std::string>{"after-cut"}) << refusedChange;
            if (!left.empty()) ++keptAside;
        }
    }
    // The moves aside and in of both packages and their lists, each cut two ways.
    EXPECT_EQ(2 * (7 + 9 + 2), renames);
    EXPECT_GT(keptAside, 0);
}

TEST_F(InstallCrashTest, ALinkInPlaceOfTheAfterCutFolderIsRemovedAndNothingGoesOffTheDrive)
{
    Poco::TemporaryFile outside;
    Poco::File(outside.path()).createDirectories();
    const std::string afterCut = FileUtils::join(paths.tempDir, "after-cut");
    // The first rename whose split leaves names that must be kept aside.
    for (int dieAt = 1;; ++dieAt)
    {
        installOldVersions();
        ASSERT_TRUE(runDyingAt(dieAt, Split::BothNames)) << "no split rename kept anything aside";
        if (refusedChange.compare(0, 7, "rename ") != 0) continue;
        ASSERT_EQ(0, ::symlink(outside.path().c_str(), afterCut.c_str()));
        vt::test::LogCapture log;
        newEngine()->recoverInterruptedInstall();
        if (!vt::test::anyStartsWith(log.texts(), "Keeping "))
        {
            ::unlink(afterCut.c_str());
            continue;
        }
        std::vector<std::string> offTheDrive;
        Poco::File(outside.path()).list(offTheDrive);
        EXPECT_TRUE(offTheDrive.empty()) << refusedChange;
        EXPECT_TRUE(log.count("Removing a link in the temporary folder: " + afterCut) == 1) << refusedChange;
        EXPECT_TRUE(Poco::File(afterCut).isDirectory() && !Poco::File(afterCut).isLink()) << refusedChange;
        for (const auto& package : PACKAGES) EXPECT_NE(State::Mixed, stateOf(package)) << refusedChange;
        break;
    }
}

TEST_F(InstallCrashTest, DyingAmidTheMovesIntoTheBackupIsFinishedFromThePackageFileOrElseUndone)
{
    // Whatever file the backup had reached, the next start finishes the
    // installation: new files that are no longer whole in the unpack folder
    // come again from the package file. Only when that is damaged too are the
    // old files put back, from the backup the record points to.
    int settled = 0;
    for (const bool packageDamaged : {false, true})
    {
        for (int dieAt = 1;; ++dieAt)
        {
            installOldVersions();
            if (!runDyingAt(dieAt)) break;
            if (!isMoveIntoBackup(refusedChange)) continue;
            damageUnpackedFiles();
            if (packageDamaged) damagePackageFiles();
            vt::test::LogCapture log;
            newEngine()->recoverInterruptedInstall();
            // The second package goes into lib/tools; the first was whole by then
            // (its own record may still be settled too, in any order).
            const bool second = refusedChange.find("/lib/tools/") != std::string::npos;
            const std::string expected = (packageDamaged ? "Undid the interrupted installation of "
                                                         : "Finished the interrupted installation of ")
                                         + std::string(second ? "p1.zip" : "p0.zip");
            EXPECT_EQ(1u, log.count(expected)) << refusedChange;
            ++settled;
            EXPECT_TRUE(records().empty()) << refusedChange;
            EXPECT_EQ(packageDamaged ? State::Old : State::New, stateOf(PACKAGES[second ? 1 : 0])) << refusedChange;
            EXPECT_NE(State::Mixed, stateOf(PACKAGES[second ? 0 : 1])) << refusedChange;
            // The settled package keeps at most its file; the other one may
            // still wait unpacked from the dead run, which the next run clears.
            const std::size_t backupAt = refusedChange.find("/backup/");
            const std::string folder =
                refusedChange.substr(refusedChange.find(" -> ") + 4, backupAt - refusedChange.find(" -> ") - 4);
            EXPECT_FALSE(Poco::File(FileUtils::join(folder, "backup")).exists()) << refusedChange;
            EXPECT_FALSE(Poco::File(FileUtils::join(folder, "unpack")).exists()) << refusedChange;

            newEngine()->run();
            for (const auto& package : PACKAGES) EXPECT_EQ(State::New, stateOf(package)) << refusedChange;
            const auto left = tempContent();
            EXPECT_TRUE(left.empty()) << refusedChange << ": " << (left.empty() ? "" : left.front());
        }
    }
    EXPECT_EQ(14, settled);
}

namespace {

/// A drive that the driver turned read-only: every change fails as it would.
class ReadOnlyFileOperations: public vt::util::FileOperations
{
public:
    void makeFolders(const std::string& path) override { refuse(path); }
    void writeFile(const std::string& path, const std::function<void(std::ostream&)>&) override { refuse(path); }
    void copyFile(const std::string&, const std::string& destination) override { refuse(destination); }
    void rename(const std::string& source, const std::string&) override { refuse(source); }
    void remove(const std::string& path) override { refuse(path); }
    void deleteIfExists(const std::string& path) override { refuse(path); }
    void removeKeepingSpaceUntilFlushed(const std::vector<std::string>& paths) override
    {
        if (!paths.empty()) refuse(paths.front());
    }

private:
    [[noreturn]] static void refuse(const std::string& path)
    {
        throw Poco::FileReadOnlyException("Read-only file system", path);
    }
};

}

TEST_F(InstallCrashTest, ADriveTurnedReadOnlyIsSaidOnceAndNothingMoreIsTriedOnIt)
{
    // Cut amid the first package's moves aside: the product is half moved.
    int dieAt = 1;
    int movesAside = 0;
    for (;; ++dieAt)
    {
        installOldVersions();
        ASSERT_TRUE(runDyingAt(dieAt));
        if (isMoveIntoBackup(refusedChange) && ++movesAside == 3) break;
    }
    ASSERT_FALSE(records().empty());
    const auto before = tempContent();

    vt::test::LogCapture log;
    auto engine = EngineTest::newEngine();
    engine->setFileOperations(new ReadOnlyFileOperations);
    // No dialog: the game starts as it is.
    EXPECT_EQ(0, engine->checkForUpdates());
    vt::test::RecordingListener events;
    engine->setListener(&events);
    engine->run();
    EXPECT_EQ(1, events.finished);
    EXPECT_EQ(1u, vt::test::countStartingWith(log.texts(), "The drive has turned read-only"));
    EXPECT_EQ(1u, vt::test::countStartingWith(log.texts(), "If the drive reports errors, repair it"));
    EXPECT_EQ(before, tempContent());

    // Once it can be written again, the next start settles it.
    newEngine()->recoverInterruptedInstall();
    EXPECT_TRUE(records().empty());
    for (const auto& package : PACKAGES) EXPECT_NE(State::Mixed, stateOf(package));
}

namespace {

/// Two releases of one package; the second drops files, one of them the
/// last in its folders, and one the player has changed since.
const FileTree FIRST_RELEASE = {{"check.txt", "check 1"},         {"a.txt", "a 1"},
                                {"gone.txt", "gone 1"},           {"sub/deep/gone.txt", "deep gone 1"},
                                {"saves/gone.txt", "saves gone 1"}, {"changed.txt", "changed 1"}};
const FileTree SECOND_RELEASE = {{"check.txt", "check 2"}, {"a.txt", "a 2"}, {"added.txt", "added 2"}};
const std::vector<std::string> DROPPED = {"gone.txt", "sub/deep/gone.txt", "saves/gone.txt"};
const FileTree PLAYERS_FILES = {{"changed.txt", "the player's words"}, {"saves/mine.sav", "the player's save"}};

}

TEST_F(InstallCrashTest, AReleaseThatRemovesFilesLeavesThemWhollyOldOrWhollyNewWhereverItDies)
{
    const std::string target = FileUtils::join(product, "game");
    const auto releaseState = [&] {
        bool newFiles = holds(target, SECOND_RELEASE);
        bool oldFiles = true;
        for (const auto& file : FIRST_RELEASE)
        {
            if (file.first != "changed.txt" && FileTools::readFile(FileUtils::join(target, file.first)) != file.second)
            {
                oldFiles = false;
            }
        }
        for (const auto& dropped : DROPPED)
        {
            if (Poco::File(FileUtils::join(target, dropped)).exists()) newFiles = false;
        }
        if (Poco::File(FileUtils::join(target, "added.txt")).exists()) oldFiles = false;
        return newFiles ? State::New : oldFiles ? State::Old : State::Mixed;
    };
    const auto playersFilesIntact = [&] { return holds(target, PLAYERS_FILES); };

    int removalsDiedAt = 0;
    int undone = 0;
    for (const Split split : {Split::None, Split::BothNames, Split::NoName})
    {
        for (const bool packageDamaged : {false, true})
        {
            if (split != Split::None && packageDamaged) continue;
            for (int dieAt = 1;; ++dieAt)
            {
                // The first release installed as a start installs it, then changed by the player.
                emptyProduct();
                writeDescriptor({publish("game.zip", FIRST_RELEASE, optionsFor("check.txt", "game")).line});
                newEngine()->run();
                ASSERT_EQ(State::Old, releaseState());
                vt::test::writeTree(target, PLAYERS_FILES);
                writeDescriptor({publish("game.zip", SECOND_RELEASE, optionsFor("check.txt", "game")).line});

                if (!runDyingAt(dieAt, split)) break;
                if (split != Split::None && refusedChange.compare(0, 7, "rename ") != 0) continue;
                const bool removal = std::any_of(DROPPED.begin(), DROPPED.end(), [this](const std::string& name) {
                    return refusedChange.find("/game/" + name) != std::string::npos;
                });
                if (removal) ++removalsDiedAt;
                if (packageDamaged)
                {
                    damageUnpackedFiles();
                    damagePackageFiles();
                }
                {
                    vt::test::LogCapture log;
                    newEngine()->recoverInterruptedInstall();
                    if (log.count("Undid the interrupted installation of game.zip") == 1) ++undone;
                }
                EXPECT_TRUE(records().empty()) << refusedChange;
                EXPECT_NE(State::Mixed, releaseState()) << refusedChange;
                EXPECT_TRUE(playersFilesIntact()) << refusedChange;

                // The next full run brings the second release, and only the dropped files' folders go.
                newEngine()->run();
                EXPECT_EQ(State::New, releaseState()) << refusedChange;
                EXPECT_TRUE(playersFilesIntact()) << refusedChange;
                EXPECT_FALSE(Poco::File(FileUtils::join(target, "sub")).exists()) << refusedChange;
                const auto left = tempContent();
                EXPECT_TRUE(left.empty() || left == std::vector<std::string>{"after-cut"}) << refusedChange;
            }
        }
    }
    // Each dropped file's move aside and its removal, cut every way.
    EXPECT_GE(removalsDiedAt, 3 * 2 + 2 * 3);
    EXPECT_GT(undone, 0);
}

TEST_F(InstallCrashTest, ARetiredPackagesFilesAreWhollyThereOrWhollyGoneWhereverItDies)
{
    const std::string target = FileUtils::join(product, "game");
    const std::string list = FileUtils::join(product, ".lib/installed/game.zip.files");
    const auto retireState = [&] {
        int present = 0;
        for (const auto& file : FIRST_RELEASE)
        {
            if (file.first != "changed.txt" && Poco::File(FileUtils::join(target, file.first)).exists()) ++present;
        }
        if (Poco::File(list).exists()) ++present;
        return present == 0 ? State::New : present == static_cast<int>(FIRST_RELEASE.size()) ? State::Old : State::Mixed;
    };
    int removalsDiedAt = 0;
    for (const Split split : {Split::None, Split::BothNames, Split::NoName})
    {
        for (int dieAt = 1;; ++dieAt)
        {
            emptyProduct();
            writeDescriptor({publish("game.zip", FIRST_RELEASE, optionsFor("check.txt", "game")).line});
            newEngine()->run();
            ASSERT_EQ(State::Old, retireState());
            vt::test::writeTree(target, PLAYERS_FILES);
            writeDescriptor({"vtupdate-retired game.zip"});

            if (!runDyingAt(dieAt, split)) break;
            if (split != Split::None && refusedChange.compare(0, 7, "rename ") != 0) continue;
            if (isMoveIntoBackup(refusedChange) || refusedChange.find("game.zip.files") != std::string::npos)
            {
                ++removalsDiedAt;
            }
            newEngine()->recoverInterruptedInstall();
            EXPECT_TRUE(records().empty()) << refusedChange;
            EXPECT_NE(State::Mixed, retireState()) << refusedChange;
            EXPECT_TRUE(holds(target, PLAYERS_FILES)) << refusedChange;

            newEngine()->run();
            EXPECT_EQ(State::New, retireState()) << refusedChange;
            EXPECT_TRUE(holds(target, PLAYERS_FILES)) << refusedChange;
            const auto left = tempContent();
            EXPECT_TRUE(left.empty() || left == std::vector<std::string>{"after-cut"}) << refusedChange;
        }
    }
    // Five files and the list moved aside, cut every way.
    EXPECT_GE(removalsDiedAt, 3 * 6);
}

/// Settling runs that die again, over an installation of a release that
/// removes files: one test with the package file whole, one with it damaged,
/// since each takes long and they run side by side.
class RemovingReleaseSettlingTest: public InstallCrashTest
{
protected:
    /// Runs the series; returns how many there were.
    int settlingSeries(bool packageDamaged)
    {
        const std::string target = FileUtils::join(product, "game");
        const auto mixed = [&] {
            const bool newFiles = holds(target, SECOND_RELEASE)
                                  && std::none_of(DROPPED.begin(), DROPPED.end(), [&](const std::string& name) {
                                         return Poco::File(FileUtils::join(target, name)).exists();
                                     });
            bool oldFiles = !Poco::File(FileUtils::join(target, "added.txt")).exists();
            for (const auto& file : FIRST_RELEASE)
            {
                if (file.first != "changed.txt"
                    && FileTools::readFile(FileUtils::join(target, file.first)) != file.second)
                {
                    oldFiles = false;
                }
            }
            return !newFiles && !oldFiles;
        };
        const auto leaveInstallation = [&](int dieAt) {
            emptyProduct();
            writeDescriptor({publish("game.zip", FIRST_RELEASE, optionsFor("check.txt", "game")).line});
            newEngine()->run();
            vt::test::writeTree(target, PLAYERS_FILES);
            writeDescriptor({publish("game.zip", SECOND_RELEASE, optionsFor("check.txt", "game")).line});
            const bool died = runDyingAt(dieAt);
            if (died && packageDamaged)
            {
                damageUnpackedFiles();
                damagePackageFiles();
            }
            return died;
        };
        // Every fourth point where a record is left (with the package damaged
        // the settling undoes it): each needs a whole series of settling runs.
        int recordsLeft = 0;
        int series = 0;
        for (int dieAt = 1; leaveInstallation(dieAt); ++dieAt)
        {
            if (records().empty() || recordsLeft++ % 4 != 0) continue;
            ++series;
            for (int settleDiesAt = 1;; ++settleDiesAt)
            {
                const bool died = settleDyingAt(settleDiesAt);
                EXPECT_TRUE(records().empty()) << dieAt << "/" << settleDiesAt;
                EXPECT_FALSE(mixed()) << dieAt << "/" << settleDiesAt;
                EXPECT_TRUE(holds(target, PLAYERS_FILES)) << dieAt << "/" << settleDiesAt;
                if (!died) break;
                if (!leaveInstallation(dieAt))
                {
                    ADD_FAILURE() << "change " << dieAt << " no longer dies";
                    return series;
                }
            }
        }
        return series;
    }
};

TEST_F(RemovingReleaseSettlingTest, DyingAgainWhileSettlingItStillEndsWhollyOldOrNew)
{
    EXPECT_GT(settlingSeries(false), 1);
}

TEST_F(RemovingReleaseSettlingTest, DyingAgainWhileUndoingItFromADamagedPackageStillEndsWhollyOldOrNew)
{
    EXPECT_GT(settlingSeries(true), 1);
}

namespace {

const FileTree PARTS_FIRST = {{"check.txt", "check 1"}, {"bulk.bin", vt::test::noise(20000)}, {"a.txt", "a 1"},
                              {"sub/b.txt", "b 1"},     {"gone/c.txt", "c 1"}};
const FileTree PARTS_SECOND = {{"check.txt", "check 2"}, {"bulk.bin", vt::test::noise(20000)}, {"a.txt", "a 2"},
                               {"sub/b.txt", "b 1"},     {"new/d.txt", "d 2"}};

}

TEST_F(InstallCrashTest, AnInstallOfTheChangedFilesOnlyIsWhollyOldOrWhollyNewWhereverItDies)
{
    vt::test::TestHttpsServer server(serverFolder.path());
    const std::string target = FileUtils::join(product, "game");
    const auto releaseState = [&] {
        const bool newFiles = holds(target, PARTS_SECOND) && !Poco::File(FileUtils::join(target, "gone/c.txt")).exists();
        const bool oldFiles = holds(target, PARTS_FIRST) && !Poco::File(FileUtils::join(target, "new/d.txt")).exists();
        return newFiles ? State::New : oldFiles ? State::Old : State::Mixed;
    };
    const auto httpEngine = [&](int dieAt) {
        auto engine = std::make_unique<vt::updater::SoftwareUpdater>(
            paths, new vt::updater::HttpUpdateSource(server.baseAddress()));
        engine->setUpdateFile(vt::UPDATE_FILE_NAME);
        engine->setFileOperations(new DyingFileOperations(dieAt, &refusedChange, Split::None));
        return engine;
    };

    int partsRuns = 0;
    int finished = 0;
    int undone = 0;
    for (const bool packageDamaged : {false, true})
    for (int dieAt = 1;; ++dieAt)
    {
        emptyProduct();
        writeDescriptor({publish("game.zip", PARTS_FIRST, optionsFor("check.txt", "game")).line});
        httpEngine(0)->run();
        ASSERT_EQ(State::Old, releaseState());
        writeDescriptor({publish("game.zip", PARTS_SECOND, optionsFor("check.txt", "game")).line});

        refusedChange.clear();
        bool died = false;
        {
            vt::test::LogCapture log;
            try
            {
                httpEngine(dieAt)->run();
            }
            catch (const ProcessDied&)
            {
                died = true;
            }
            if (vt::test::anyStartsWith(log.texts(), "Downloading the changed files of game.zip")) ++partsRuns;
            EXPECT_FALSE(vt::test::anyStartsWith(log.texts(), "Downloading game.zip")) << refusedChange;
        }
        if (!died) break;
        // The partial package and what it unpacked can no longer give the new files: the old ones go back.
        if (packageDamaged)
        {
            damageUnpackedFiles();
            damagePackageFiles();
        }
        {
            vt::test::LogCapture log;
            newEngine()->recoverInterruptedInstall();
            const std::string line = settledLine(log);
            if (line.find("Finished") == 0) ++finished;
            if (line.find("Undid") == 0) ++undone;
        }
        EXPECT_TRUE(records().empty()) << refusedChange;
        EXPECT_NE(State::Mixed, releaseState()) << refusedChange;

        // The next run brings the second release whatever the cut left.
        httpEngine(0)->run();
        EXPECT_EQ(State::New, releaseState()) << refusedChange;
        EXPECT_FALSE(Poco::File(FileUtils::join(target, "gone")).exists()) << refusedChange;
        const auto left = tempContent();
        EXPECT_TRUE(left.empty() || left == std::vector<std::string>{"after-cut"}) << refusedChange;
    }
    EXPECT_GT(partsRuns, 10);
    EXPECT_GT(finished, 0);
    EXPECT_GT(undone, 0);
}
