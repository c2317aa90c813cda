// The program updating itself on a drive: a new vtbootstrap travels as a file
// of a signed package that vtpackage publishes and nginx serves, and runs from
// the next start; and the update key changes over three releases on one
// drive, each new key reaching the drive inside a new program; a start that
// dies while the program is being replaced leaves a program to start. The programs
// are builds of this source that differ only in their keys and version
// (scripts/update-test-programs.sh, which ctest runs before these tests).

#include "support/BuildPaths.h"
#include "support/CallHold.h"
#include "support/ChildProcess.h"
#include "support/FatattrStub.h"
#include "support/NginxServer.h"
#include "support/ProgramDrive.h"
#include "support/TestPackages.h"
#include "support/WaitUntil.h"
#include "support/XvfbDisplay.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/TemporaryFile.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using vt::test::ChildProcess;
using vt::test::ProgramDrive;
using vt::test::readWholeFile;

namespace {

const int RUN_TIMEOUT_MS = 60000;
const int TOOL_TIMEOUT_MS = 120000;
const int BUILD_TIMEOUT_MS = 600000;

const std::string REFUSED = "Update descriptor not used: the signature does not match the descriptor and the program's key";

/// The three builds: key old (3.1.0), keys old and new (3.2.0), key new (3.3.0).
std::string program(const std::string& name)
{
    return vt::test::updateTestPrograms() + "/" + name + "/vtbootstrap";
}

std::string privateKey(const std::string& name)
{
    return vt::test::updateTestPrograms() + "/keys/" + name + ".key";
}

std::string startLine(const std::string& version)
{
    return "Bootstrap " + version + "|";
}

/// The signed sequence of a descriptor, 0 without one.
unsigned long long sequenceOf(const std::string& descriptor)
{
    const std::string key = "vtupdate-sequence ";
    const auto at = descriptor.find(key);
    return at == std::string::npos ? 0 : std::stoull(descriptor.substr(at + key.size()));
}

/// What a folder holds, empty when it is missing.
std::vector<std::string> namesIn(const std::string& folder)
{
    std::vector<std::string> names;
    if (Poco::File(folder).exists()) Poco::File(folder).list(names);
    return names;
}

mode_t modeOf(const std::string& path)
{
    struct stat status = {};
    return ::stat(path.c_str(), &status) == 0 ? status.st_mode : 0;
}

/// A release as the maker keeps it: the program in a folder of its own,
/// installed into the product directory, and optionally the game.
struct Release
{
    std::string programFile;
    mode_t programMode = 0755;
    std::string game;
};

/// nginx serving the tree vtpackage publishes, and drives started against it.
class ProgramUpdate : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Run alone, outside ctest, the programs are built here once.
        if (!Poco::File(vt::test::updateTestPrograms() + "/ready").exists())
        {
            const auto built = vt::test::runToEnd(
                "bash", {vt::test::sourceDir() + "/scripts/update-test-programs.sh", vt::test::updateTestPrograms(),
                         vt::test::packageTool()}, "", {}, BUILD_TIMEOUT_MS);
            ASSERT_EQ(0, built.exitCode) << built.output;
        }
        vt::test::ensureDisplay();
        Poco::File(scratch.path()).createDirectories();
        nginx = std::make_unique<vt::test::NginxServer>(path("tree"));
    }

    std::string path(const std::string& relative) const { return scratch.path() + "/" + relative; }

    /// Publishes the release into nginx's tree, signed with the named key; answers the descriptor.
    std::string publish(const Release& release, const std::string& key)
    {
        std::string description = "package vtbootstrap.zip\nfolder program\ncheck-file vtbootstrap\n";
        if (!release.game.empty())
        {
            description += "package game.zip\nfolder game\ncheck-file version.txt\ntarget-dir game\n";
        }
        if (Poco::File(path("release")).exists()) Poco::File(path("release")).remove(true);
        vt::test::writeTree(path("release"), {{"release.txt", description}});
        Poco::File(path("release/program")).createDirectories();
        Poco::File(release.programFile).copyTo(path("release/program/vtbootstrap"));
        ::chmod(path("release/program/vtbootstrap").c_str(), release.programMode);
        if (!release.game.empty()) vt::test::writeTree(path("release/game"), {{"version.txt", release.game}});
        const auto published = vt::test::runToEnd(
            vt::test::packageTool(),
            {"publish", path("release/release.txt"), path("tree"), "--server", nginx->baseAddress(), "--key", privateKey(key)},
            "", {}, TOOL_TIMEOUT_MS);
        EXPECT_EQ(0, published.exitCode) << published.output;
        return readWholeFile(path("tree/sw/00-updates/vtupdate.info"));
    }

    /// A drive holding the program and, when given, the game, set to update from nginx.
    std::unique_ptr<ProgramDrive> driveWith(const std::string& programFile, const std::string& game = "")
    {
        auto drive = std::make_unique<ProgramDrive>();
        Poco::File(drive->programPath()).remove();
        Poco::File(programFile).copyTo(drive->programPath());
        ::chmod(drive->programPath().c_str(), 0755);
        drive->setProperty("auto_update", "true");
        drive->setProperty("update_server", nginx->baseAddress());
        drive->setProperty("log_level", "6");
        if (!game.empty()) vt::test::writeTree(drive->path(), {{"game/version.txt", game}});
        return drive;
    }

    struct Start
    {
        int exitCode;
        std::string log;
        std::string output;
    };

    /// Starts the drive's program, as a player does, to its end; answers what
    /// this start logged. With a hold, a call it holds is let go at once.
    Start start(ProgramDrive& drive, const vt::test::CallHold* hold = nullptr)
    {
        const std::string before = drive.readLog();
        std::map<std::string, std::string> env;
        if (hold) env = hold->environment();
        env["JAVA_HOME"] = vt::test::makeStubJava(drive);
        ChildProcess run(drive.programPath(), {}, "/", env);
        if (hold)
        {
            vt::test::waitUntil([&] { return hold->waitUntilHeld(0) || !run.running(); }, RUN_TIMEOUT_MS);
            hold->release();
        }
        const int exitCode = run.waitFor(RUN_TIMEOUT_MS);
        return {exitCode, drive.readLog().substr(before.size()), run.output()};
    }

    static bool holds(const ProgramDrive& drive, const std::string& programFile)
    {
        return readWholeFile(drive.programPath()) == readWholeFile(programFile);
    }

    vt::test::FatattrStub fatattr;
    Poco::TemporaryFile scratch;
    std::unique_ptr<vt::test::NginxServer> nginx;
};

}

TEST_F(ProgramUpdate, ANewProgramInAPackageRunsFromTheNextStartWhenItsEntryIsExecutable)
{
    struct Case
    {
        mode_t modeInRelease;
        bool runs;
    };
    for (const Case& c : {Case{0755, true}, Case{0644, false}})
    {
        std::ostringstream trace;
        trace << "program's mode in the release " << std::oct << c.modeInRelease;
        SCOPED_TRACE(trace.str());
        const auto drive = driveWith(program("p1"));
        publish({program("p2"), c.modeInRelease, ""}, "old");

        const Start first = start(*drive);

        EXPECT_EQ(0, first.exitCode) << first.output;
        EXPECT_NE(std::string::npos, first.log.find(startLine("3.1.0"))) << first.log;
        EXPECT_TRUE(holds(*drive, program("p2"))) << first.log;
        EXPECT_EQ(c.runs, (modeOf(drive->programPath()) & S_IXUSR) != 0) << std::oct << modeOf(drive->programPath());
        // The old program, moved aside while it ran, went with the package's scratch.
        EXPECT_TRUE(namesIn(drive->file(".tmp")).empty()) << namesIn(drive->file(".tmp")).front();

        const Start next = start(*drive);

        if (c.runs)
        {
            EXPECT_EQ(0, next.exitCode) << next.output;
            EXPECT_NE(std::string::npos, next.log.find(startLine("3.2.0"))) << next.log;
            // Its own package is installed: nothing more to fetch.
            EXPECT_EQ(std::string::npos, next.log.find("vtbootstrap.zip")) << next.log;
        }
        else
        {
            // The exec fails in the child: it never gets to start its log.
            EXPECT_NE(0, next.exitCode) << next.output;
            EXPECT_EQ("", next.log);
        }
    }
}

TEST_F(ProgramUpdate, TheUpdateKeyChangesOverThreeReleasesOnOneDrive)
{
    const auto drive = driveWith(program("p1"), "release 0");

    // Release 1, signed with the old key, brings the program that carries both keys.
    publish({program("p2"), 0755, "release 1"}, "old");
    const Start first = start(*drive);
    EXPECT_NE(std::string::npos, first.log.find(startLine("3.1.0"))) << first.log;
    EXPECT_TRUE(holds(*drive, program("p2"))) << first.log;
    EXPECT_EQ("release 1", readWholeFile(drive->file("game/version.txt"))) << first.log;

    // Release 2 is signed with the new key: the old program refuses it, the new one takes it.
    publish({program("p2"), 0755, "release 2"}, "new");
    {
        const auto oldDrive = driveWith(program("p1"), "release 0");
        const Start old = start(*oldDrive);
        EXPECT_EQ(0, old.exitCode) << old.output;
        EXPECT_NE(std::string::npos, old.log.find(REFUSED)) << old.log;
        EXPECT_EQ("release 0", readWholeFile(oldDrive->file("game/version.txt")));
        EXPECT_TRUE(holds(*oldDrive, program("p1")));
    }
    const Start second = start(*drive);
    EXPECT_NE(std::string::npos, second.log.find(startLine("3.2.0"))) << second.log;
    EXPECT_EQ(std::string::npos, second.log.find(REFUSED)) << second.log;
    EXPECT_EQ("release 2", readWholeFile(drive->file("game/version.txt"))) << second.log;

    // Release 3, signed with the new key, brings the program without the old key.
    publish({program("p3"), 0755, "release 3"}, "new");
    const Start third = start(*drive);
    EXPECT_NE(std::string::npos, third.log.find(startLine("3.2.0"))) << third.log;
    EXPECT_TRUE(holds(*drive, program("p3"))) << third.log;
    EXPECT_EQ("release 3", readWholeFile(drive->file("game/version.txt"))) << third.log;

    // From now on the old key signs nothing a drive takes, whatever its sequence.
    const std::string release3 = readWholeFile(path("tree/sw/00-updates/vtupdate.info"));
    const std::string signedWithOld = publish({program("p3"), 0755, "release 4"}, "old");
    EXPECT_LT(sequenceOf(release3), sequenceOf(signedWithOld));
    const Start fourth = start(*drive);
    EXPECT_EQ(0, fourth.exitCode) << fourth.output;
    EXPECT_NE(std::string::npos, fourth.log.find(startLine("3.3.0"))) << fourth.log;
    EXPECT_NE(std::string::npos, fourth.log.find(REFUSED)) << fourth.log;
    EXPECT_EQ("release 3", readWholeFile(drive->file("game/version.txt"))) << fourth.log;

    publish({program("p3"), 0755, "release 5"}, "new");
    const Start fifth = start(*drive);
    EXPECT_NE(std::string::npos, fifth.log.find(startLine("3.3.0"))) << fifth.log;
    EXPECT_EQ(std::string::npos, fifth.log.find(REFUSED)) << fifth.log;
    EXPECT_EQ("release 5", readWholeFile(drive->file("game/version.txt"))) << fifth.log;
}

TEST_F(ProgramUpdate, AStartThatDiesAsTheNewProgramMovesInLeavesTheOldOneToFinishOrUndoIt)
{
    // What the kill left, as a cut could leave it too: everything; the mark
    // that the old files are aside not yet on the drive; or the package file
    // and the unpacked program lost, so that the package cannot give the new
    // program again and the installation is undone.
    struct Case
    {
        const char* left;
        bool markLost;
        bool packageLost;
        const char* settled;
    };
    for (const Case& c : {Case{"everything", false, false, "Finished"}, Case{"no mark", true, false, "Finished"},
                          Case{"no package", false, true, "Undid"}})
    {
        SCOPED_TRACE(c.left);
        const auto drive = driveWith(program("p1"));
        publish({program("p2"), 0755, ""}, "old");
        {
            const vt::test::CallHold hold = vt::test::CallHold::renameOf("/unpack/vtbootstrap");
            std::map<std::string, std::string> env = hold.environment();
            env["JAVA_HOME"] = vt::test::makeStubJava(*drive);
            ChildProcess run(drive->programPath(), {}, "/", env);
            ASSERT_TRUE(hold.waitUntilHeld(RUN_TIMEOUT_MS)) << run.output();
            // The old program's file is in its backup already, and still in its place to be started.
            EXPECT_TRUE(holds(*drive, program("p1")));
            EXPECT_NE(0u, modeOf(drive->programPath()) & S_IXUSR);
            run.kill();
        }
        for (const auto& name : namesIn(drive->file(".tmp")))
        {
            const std::string folder = drive->file(".tmp/" + name);
            if (!Poco::File(folder).isDirectory()) continue;
            if (c.markLost) Poco::File(folder + "/moved-aside").remove();
            if (c.packageLost) Poco::File(folder + "/vtbootstrap.zip").remove();
            if (c.packageLost) Poco::File(folder + "/unpack/vtbootstrap").remove();
        }

        // Whatever the settling does, the old program keeps its place until the new one replaces it.
        const vt::test::CallHold watch = vt::test::CallHold::renameOrRemovalOf(drive->programPath());
        const Start settling = start(*drive, &watch);
        EXPECT_FALSE(watch.waitUntilHeld(0)) << "the old program left its place\n" << settling.log;

        EXPECT_EQ(0, settling.exitCode) << settling.output;
        EXPECT_NE(std::string::npos, settling.log.find(startLine("3.1.0"))) << settling.log;
        EXPECT_NE(std::string::npos,
                  settling.log.find(std::string(c.settled) + " the interrupted installation of vtbootstrap.zip"))
            << settling.log;
        // The old program never had to leave its place, so nothing was kept aside for a cut.
        EXPECT_EQ(std::string::npos, settling.log.find("Keeping ")) << settling.log;
        // Undone, the same start installs the package afresh.
        EXPECT_TRUE(holds(*drive, program("p2"))) << settling.log;
        const Start next = start(*drive);
        EXPECT_NE(std::string::npos, next.log.find(startLine("3.2.0"))) << next.log;
        EXPECT_TRUE(namesIn(drive->file(".tmp")).empty()) << namesIn(drive->file(".tmp")).front();
    }
}
