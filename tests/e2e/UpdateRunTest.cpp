// Whole runs of the built program that update the drive from the HTTPS test
// server behind the progress dialog, under the test's own X server.

#include "support/BuildPaths.h"
#include "support/CallHold.h"
#include "support/ChildProcess.h"
#include "support/FatattrStub.h"
#include "support/ProgramDrive.h"
#include "support/ScreenWait.h"
#include "support/SilentNameServer.h"
#include "support/TestAuthority.h"
#include "support/TestHttpsServer.h"
#include "support/TestPackages.h"
#include "support/WaitUntil.h"
#include "support/WindowCloseRequest.h"
#include "support/XvfbDisplay.h"
#include "support/Xdotool.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/TemporaryFile.h>
#include <Poco/Timestamp.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>
#include <map>
#include <set>
#include <string>
#include <utility>

using vt::test::CallHold;
using vt::test::ChildProcess;
using vt::test::noise;
using vt::test::ProgramDrive;
using vt::test::readWholeFile;
using vt::test::ScreenImage;
using vt::test::SilentNameServer;
using vt::test::TestHttpsServer;
using vt::test::waitForContent;
using vt::test::waitForScreen;
using vt::test::withField;

namespace {

const int RUN_TIMEOUT_MS = 60000;
const int WINDOW_TIMEOUT_MS = 20000;

// The progress dialog is centred on the 1280 x 1024 screen: its window starts at (240, 212).
const int DIALOG_X = 240;
const int DIALOG_Y = 212;
// A point inside the Cancel button (550, 352, 120 x 32) clear of its label.
const int CANCEL_X = DIALOG_X + 556;
const int CANCEL_Y = DIALOG_Y + 358;
// The progress bar (136, 314, 534 x 24).
const int BAR_X = DIALOG_X + 136;
const int BAR_Y = DIALOG_Y + 314;
const int BAR_W = 534;
const int BAR_H = 24;

bool sameBar(const ScreenImage& a, const ScreenImage& b)
{
    for (int y = BAR_Y; y < BAR_Y + BAR_H; ++y)
    {
        for (int x = BAR_X; x < BAR_X + BAR_W; ++x)
        {
            const auto p = a.pixel(x, y);
            const auto q = b.pixel(x, y);
            if (p.r != q.r || p.g != q.g || p.b != q.b) return false;
        }
    }
    return true;
}

/// The columns of the bar's middle row drawn in the accent colour.
int redColumns(const ScreenImage& image)
{
    int count = 0;
    for (int x = BAR_X; x < BAR_X + BAR_W; ++x)
    {
        const auto p = image.pixel(x, BAR_Y + BAR_H / 2);
        if (p.r == 255 && p.g == 40 && p.b == 40) ++count;
    }
    return count;
}

/// Waits (bounded) until the drive's log holds text; answers whether it did.
bool waitForLog(const ProgramDrive& drive, const std::string& text, int timeoutMs)
{
    return vt::test::waitUntil([&] { return drive.readLog().find(text) != std::string::npos; }, timeoutMs);
}

/// A display name no X server answers on this machine.
std::string displayNobodyServes()
{
    for (int number = 900; number < 1000; ++number)
    {
        const std::string n = std::to_string(number);
        if (!Poco::File("/tmp/.X11-unix/X" + n).exists() && !Poco::File("/tmp/.X" + n + "-lock").exists()) return ":" + n;
    }
    throw Poco::NotFoundException("every display from :900 to :999 looks taken");
}

class UpdateRun : public ::testing::Test
{
protected:
    void SetUp() override
    {
        vt::test::ensureDisplay();
        vt::test::TestAuthority::instance();  // the bootstrap trusts the test authority through SSL_CERT_FILE
        Poco::File(serverRoot).createDirectories();
        server = std::make_unique<TestHttpsServer>(serverRoot);
        stubJava = vt::test::makeStubJava(drive);
        drive.setProperty("auto_update", "true");
        drive.setProperty("update_server", server->baseAddress());
        drive.setProperty("log_level", "8");
    }

    void TearDown() override
    {
        server.reset();
        Poco::File(serverRoot).remove(true);
    }

    /// Publishes a package of these files, installed into the product directory.
    std::string publish(const std::string& name, const vt::test::FileTree& files, const std::string& checkFile,
                        bool critical = false, const std::string& targetDir = "")
    {
        vt::package::PackageBuilder::Options options;
        options.checkFile = checkFile;
        options.critical = critical;
        options.targetDir = targetDir;
        return vt::test::buildPackage(serverRoot, name, files, options).line;
    }

    void publishDescriptor(const std::vector<std::string>& lines)
    {
        std::string text;
        for (const auto& line : lines) text += line + "\n";
        vt::test::writeFile(serverRoot + "/vtupdate.info", text);
    }

    std::unique_ptr<ChildProcess> startBootstrap(std::map<std::string, std::string> environment = {})
    {
        environment["JAVA_HOME"] = stubJava;
        return std::make_unique<ChildProcess>(drive.programPath(), std::vector<std::string>{}, "/", environment);
    }

    /// The launcher was started in the product directory.
    bool launched() { return waitForContent(stubJava + "/cwd") == drive.path() + "\n"; }

    ProgramDrive drive;
    std::string serverRoot = Poco::TemporaryFile::tempName();
    std::unique_ptr<TestHttpsServer> server;
    std::string stubJava;
    vt::test::FatattrStub fatattr;
};

}

TEST_F(UpdateRun, CriticalUpdateHasNoCancelButtonAndInstallsBeforeTheLaunch)
{
    publishDescriptor({publish("core.zip", {{"game/core.dat", noise(96 * 1024)}}, "game/core.dat", true)});
    server->setBehaviour(TestHttpsServer::Behaviour::SlowBody, "core.zip");
    server->setSlowBodyDelayMs(60);

    auto bootstrap = startBootstrap();
    const std::string window = vt::test::waitForWindow("Vantorel", WINDOW_TIMEOUT_MS);
    ASSERT_FALSE(window.empty()) << bootstrap->output();
    // Once the bar shows progress the dialog is fully drawn.
    ASSERT_TRUE(waitForScreen([](const ScreenImage& image) { return redColumns(image) > 0; }, WINDOW_TIMEOUT_MS).met);
    const auto screen = vt::test::captureScreen();
    const auto where = screen.pixel(CANCEL_X, CANCEL_Y);
    EXPECT_TRUE(where.r == 0 && where.g == 0 && where.b == 0) << "something is drawn where Cancel would be";

    EXPECT_EQ(0, bootstrap->waitFor(RUN_TIMEOUT_MS)) << bootstrap->output();
    EXPECT_TRUE(noise(96 * 1024) == readWholeFile(drive.file("game/core.dat"))) << "not installed";
    EXPECT_TRUE(launched());
    const std::string log = drive.readLog();
    EXPECT_NE(std::string::npos, log.find("[I] Update available, critical = 1")) << log;
    EXPECT_NE(std::string::npos, log.find("[D] Updater finished")) << log;
}

TEST_F(UpdateRun, CancelStopsTheDownloadAndEscapeDoesNothing)
{
    vt::test::writeFile(drive.file("data.txt"), "old data");
    // Long enough (13 s at full speed) that a busy machine still cancels mid-way.
    publishDescriptor({publish("data.zip", {{"data.txt", noise(1024 * 1024)}}, "data.txt")});
    server->setBehaviour(TestHttpsServer::Behaviour::SlowBody, "data.zip");
    server->setSlowBodyDelayMs(50);

    auto bootstrap = startBootstrap();
    const std::string window = vt::test::waitForWindow("Vantorel", WINDOW_TIMEOUT_MS);
    ASSERT_FALSE(window.empty()) << bootstrap->output();

    vt::test::sendKey(window, "Escape");
    // The bar moving on twice shows the loop has dealt with the key.
    int fill = 0;
    ASSERT_TRUE(
        waitForScreen([&](const ScreenImage& image) { return (fill = redColumns(image)) > 0; }, WINDOW_TIMEOUT_MS).met);
    const int first = fill;
    ASSERT_TRUE(
        waitForScreen([&](const ScreenImage& image) { return redColumns(image) > first; }, WINDOW_TIMEOUT_MS).met);
    EXPECT_TRUE(vt::test::windowExists(window)) << "Escape closed the progress dialog";

    const auto cancel = vt::test::captureScreen().pixel(CANCEL_X, CANCEL_Y);
    EXPECT_TRUE(cancel.r == 64 && cancel.g == 64 && cancel.b == 64) << "no grey Cancel button";
    vt::test::clickAt(CANCEL_X, CANCEL_Y);

    EXPECT_EQ(0, bootstrap->waitFor(RUN_TIMEOUT_MS)) << bootstrap->output();
    EXPECT_TRUE(launched());
    EXPECT_TRUE("old data" == readWholeFile(drive.file("data.txt"))) << "the cancelled update was installed";
    const std::string log = drive.readLog();
    EXPECT_NE(std::string::npos, log.find("[I] Update cancelled")) << log;
    EXPECT_EQ(std::string::npos, log.find("Updater finished")) << log;
    EXPECT_EQ(std::string::npos, log.find("Updater error")) << log;
    // The hide step still ran, last of all.
    EXPECT_EQ(4u, fatattr.waitForCalls(4).size());
}

TEST_F(UpdateRun, CloseControlIsNotACancelAndTheLaunchDoesNotWaitLong)
{
    // Long enough (10 s at full speed) that the dialog shows and closes mid-way on a busy machine.
    publishDescriptor({publish("data.zip", {{"data.txt", noise(768 * 1024)}}, "data.txt")});
    server->setBehaviour(TestHttpsServer::Behaviour::SlowBody, "data.zip");
    server->setSlowBodyDelayMs(50);

    auto bootstrap = startBootstrap();
    const std::string window = vt::test::waitForWindow("Vantorel", WINDOW_TIMEOUT_MS);
    ASSERT_FALSE(window.empty()) << bootstrap->output();
    vt::test::requestWindowClose(window);

    // The update still downloading after the short wait is told to stop, and the launch follows.
    ASSERT_TRUE(launched()) << bootstrap->output() << drive.readLog();
    EXPECT_EQ(0, bootstrap->waitFor(RUN_TIMEOUT_MS)) << bootstrap->output();

    const std::string data = readWholeFile(drive.file("data.txt"));
    EXPECT_TRUE(data.empty() || data == noise(768 * 1024)) << "a half-installed file";
    const std::string log = drive.readLog();
    EXPECT_NE(std::string::npos, log.find("[T] Update thread timed out.")) << log;
    EXPECT_EQ(std::string::npos, log.find("Update cancelled")) << log;
}

TEST_F(UpdateRun, CancelDuringAStalledTransferEndsTheProcessSoonAfterTheLaunch)
{
    publishDescriptor({publish("data.zip", {{"data.txt", noise(256 * 1024)}}, "data.txt")});
    server->setBehaviour(TestHttpsServer::Behaviour::StalledBody, "data.zip");

    auto bootstrap = startBootstrap();
    const std::string window = vt::test::waitForWindow("Vantorel", WINDOW_TIMEOUT_MS);
    ASSERT_FALSE(window.empty()) << bootstrap->output();
    // Half the package has arrived; then the server sends nothing more.
    ASSERT_TRUE(waitForScreen([](const ScreenImage& image) { return redColumns(image) > 0; }, WINDOW_TIMEOUT_MS).met);
    vt::test::clickAt(CANCEL_X, CANCEL_Y);

    ASSERT_TRUE(launched()) << bootstrap->output() << drive.readLog();
    // Far below the minute a stalled read may last, far above the expected moment.
    EXPECT_EQ(0, bootstrap->waitFor(20000)) << "the process outlived the launch\n" << drive.readLog();
    EXPECT_FALSE(Poco::File(drive.file("data.txt")).exists());
}

TEST_F(UpdateRun, ASlowServerNeverKeepsThePlayerMoreThanTwentySecondsWithoutAWindow)
{
    // Side by side, each with its own drive and server: they all wait the same 20 s.
    const struct
    {
        const char* what;
        TestHttpsServer::Behaviour behaviour;
        const char* onlyFor;
        bool nameServerSilent;
    } cases[] = {
        {"the API accepts and never answers", TestHttpsServer::Behaviour::NoAnswer, "/api", false},
        {"every request answered after 55 s", TestHttpsServer::Behaviour::LateAnswer, "", false},
        {"the descriptor trickles", TestHttpsServer::Behaviour::TrickleBody, "vtupdate.info", false},
        {"the name server never answers", TestHttpsServer::Behaviour::Normal, "", true},
    };
    // A name server that takes every query and never answers, which the
    // program sees through its own mount of the resolver's configuration.
    SilentNameServer nameServer;
    struct Run
    {
        std::unique_ptr<ProgramDrive> drive;
        std::string root = Poco::TemporaryFile::tempName();
        std::unique_ptr<TestHttpsServer> server;
        std::string java;
        std::unique_ptr<ChildProcess> bootstrap;
    };
    std::vector<Run> runs(std::size(cases));
    // The servers hold their ports first; the drives' guard ports, picked
    // free and let go, must differ from them and from each other.
    std::set<int> ports;
    for (Run& run : runs)
    {
        Poco::File(run.root).createDirectories();
        run.server = std::make_unique<TestHttpsServer>(run.root);
        ports.insert(run.server->port());
    }
    for (Run& run : runs)
    {
        do
        {
            run.drive = std::make_unique<ProgramDrive>();
        } while (ports.count(run.drive->bootstrapPort()) || ports.count(run.drive->launcherPort())
                 || run.drive->bootstrapPort() == run.drive->launcherPort());
        ports.insert(run.drive->bootstrapPort());
        ports.insert(run.drive->launcherPort());
    }
    const Poco::Timestamp started;
    for (std::size_t i = 0; i < runs.size(); ++i)
    {
        Run& run = runs[i];
        vt::package::PackageBuilder::Options options;
        options.checkFile = "data.txt";
        vt::test::writeFile(run.root + "/vtupdate.info",
                            vt::test::buildPackage(run.root, "data.zip", {{"data.txt", "new"}}, options).line + "\n");
        run.server->setBehaviour(cases[i].behaviour, cases[i].onlyFor);
        run.server->setSlowBodyDelayMs(cases[i].behaviour == TestHttpsServer::Behaviour::LateAnswer ? 55000 : 2000);
        run.java = vt::test::makeStubJava(*run.drive);
        run.drive->setProperty("auto_update", "true");
        run.drive->setProperty("update_server", cases[i].nameServerSilent ? "https://update.vantorel.test:" + std::to_string(run.server->port())
                                                                          : run.server->baseAddress());
        run.drive->setProperty("log_level", "6");
        const std::map<std::string, std::string> environment{{"JAVA_HOME", run.java}};
        if (cases[i].nameServerSilent)
            run.bootstrap = std::make_unique<ChildProcess>("unshare", nameServer.programSeeingIt(run.drive->programPath()), "/",
                                                           environment);
        else
            run.bootstrap = std::make_unique<ChildProcess>(run.drive->programPath(), std::vector<std::string>{}, "/",
                                                           environment);
    }
    for (std::size_t i = 0; i < runs.size(); ++i)
    {
        Run& run = runs[i];
        SCOPED_TRACE(cases[i].what);
        // No window all that while: the game starts once the check's time is up.
        EXPECT_EQ(run.drive->path() + "\n", waitForContent(run.java + "/cwd", 40000));
        EXPECT_LT(started.elapsed(), 25 * Poco::Timestamp::resolution());
        // And the program ends at once: the request was cut when the check gave up.
        EXPECT_EQ(0, run.bootstrap->waitFor(RUN_TIMEOUT_MS)) << run.drive->readLog();
        const std::string log = run.drive->readLog();
        EXPECT_FALSE(Poco::File(run.drive->file("data.txt")).exists());
        EXPECT_NE(std::string::npos, log.find("The update check did not answer within 20 s of the start")) << log;
        EXPECT_EQ(std::string::npos, log.find("Update available")) << "a dialog was shown";
    }
    EXPECT_LT(started.elapsed(), 35 * Poco::Timestamp::resolution());
    for (auto& run : runs)
    {
        run.server.reset();
        Poco::File(run.root).remove(true);
    }
}

TEST_F(UpdateRun, BarSweepsOnceTheDownloadReaches100Percent)
{
    // The second package counts for nothing in the total, so the first one
    // alone brings the download to 100 percent; the slow second keeps the dialog up.
    publishDescriptor({publish("first.zip", {{"first.txt", noise(8 * 1024)}}, "first.txt"),
                       withField(publish("second.zip", {{"second.txt", noise(400 * 1024)}}, "second.txt"), 6, "0")});
    server->setBehaviour(TestHttpsServer::Behaviour::SlowBody, "second.zip");
    server->setSlowBodyDelayMs(50);

    auto bootstrap = startBootstrap();
    const std::string window = vt::test::waitForWindow("Vantorel", WINDOW_TIMEOUT_MS);
    ASSERT_FALSE(window.empty()) << bootstrap->output();

    // Wait for the switch to the animation, then for the block to move.
    waitForLog(drive, "Updater downloaded 100%", WINDOW_TIMEOUT_MS);
    // A sweeping block is narrower than a fifth of the bar.
    const auto isBlock = [](const ScreenImage& image) {
        const int red = redColumns(image);
        return red > 0 && red <= BAR_W / 5 + 2;
    };
    ASSERT_TRUE(waitForScreen(isBlock, WINDOW_TIMEOUT_MS).met) << "no sweeping block";
    const auto before = vt::test::captureScreen();
    const auto moved = [&](const ScreenImage& image) { return isBlock(image) && !sameBar(before, image); };
    EXPECT_TRUE(waitForScreen(moved, WINDOW_TIMEOUT_MS).met) << "the bar did not move";
    EXPECT_TRUE(bootstrap->running());

    EXPECT_EQ(0, bootstrap->waitFor(RUN_TIMEOUT_MS)) << bootstrap->output();
    EXPECT_FALSE(readWholeFile(drive.file("second.txt")).empty());
}

TEST_F(UpdateRun, FailingPackageClosesTheDialogAndTheOthersAreStillInstalled)
{
    const std::string good1 = publish("one.zip", {{"one.txt", "one"}}, "one.txt");
    // Its target folder cannot be made: the folder on its way leads off the drive.
    Poco::TemporaryFile offTheDrive;
    Poco::File(offTheDrive.path()).createDirectories();
    ASSERT_EQ(0, ::symlink(offTheDrive.path().c_str(), drive.file("blocked").c_str()));
    const std::string bad = publish("two.zip", {{"two.txt", "two"}}, "two.txt", false, "blocked/inner");
    const std::string good2 = publish("three.zip", {{"three.txt", noise(512 * 1024)}}, "three.txt");
    publishDescriptor({good1, bad, good2});
    // The slow download keeps the dialog up to be found; the last package's
    // move is held, so the run cannot end while the test looks.
    server->setBehaviour(TestHttpsServer::Behaviour::SlowBody, "three.zip");
    server->setSlowBodyDelayMs(20);
    CallHold hold = CallHold::renameOf("/unpack/three.txt");

    auto bootstrap = startBootstrap(hold.environment());
    const std::string window = vt::test::waitForWindow("Vantorel", WINDOW_TIMEOUT_MS);
    ASSERT_FALSE(window.empty()) << bootstrap->output();
    ASSERT_TRUE(hold.waitUntilHeld(RUN_TIMEOUT_MS)) << drive.readLog();
    EXPECT_TRUE(vt::test::waitForWindowGone(window, WINDOW_TIMEOUT_MS)) << "the error left the dialog up";
    const std::string logWhileHeld = drive.readLog();
    EXPECT_NE(std::string::npos, logWhileHeld.find("[W] Updater error 0")) << logWhileHeld;
    EXPECT_EQ(std::string::npos, logWhileHeld.find("Updater finished")) << logWhileHeld;
    hold.release();

    EXPECT_EQ(0, bootstrap->waitFor(RUN_TIMEOUT_MS)) << bootstrap->output();
    EXPECT_TRUE(launched());
    EXPECT_EQ("one", readWholeFile(drive.file("one.txt")));
    EXPECT_TRUE(noise(512 * 1024) == readWholeFile(drive.file("three.txt"))) << "not installed";
    EXPECT_FALSE(Poco::File(offTheDrive.path() + "/inner").exists());
    const std::string log = drive.readLog();
    EXPECT_NE(std::string::npos, log.find("[W] Error applying update two.txt: ")) << log;
    EXPECT_NE(std::string::npos, log.find("[W] Updater error 0")) << log;
}

TEST_F(UpdateRun, LaunchWaitsUntilThePackageBeingMovedInIsWhole)
{
    vt::test::FileTree files;
    for (int i = 0; i < 5; ++i) files["data/f" + std::to_string(i) + ".txt"] = "new " + std::to_string(i);
    publishDescriptor({publish("data.zip", files, "data/f0.txt")});
    CallHold hold = CallHold::renameOf("/unpack/data/f2.txt");

    auto bootstrap = startBootstrap(hold.environment());
    ASSERT_TRUE(hold.waitUntilHeld(RUN_TIMEOUT_MS)) << drive.readLog();
    const std::string window = vt::test::waitForWindow("Vantorel", WINDOW_TIMEOUT_MS);
    ASSERT_FALSE(window.empty()) << bootstrap->output();
    // Closing the dialog is no cancel: the short wait for the worker runs out mid-move.
    vt::test::requestWindowClose(window);
    ASSERT_TRUE(waitForLog(drive, "[T] Update thread timed out.", RUN_TIMEOUT_MS)) << drive.readLog();
    hold.release();

    EXPECT_EQ(0, bootstrap->waitFor(RUN_TIMEOUT_MS)) << bootstrap->output();
    EXPECT_TRUE(launched());
    for (const auto& file : files) EXPECT_EQ(file.second, readWholeFile(drive.file(file.first))) << file.first;
    const std::string log = drive.readLog();
    const std::size_t running = log.find("[D] Running Vantorel");
    ASSERT_NE(std::string::npos, running) << log;
    ASSERT_NE(std::string::npos, log.find("Moving files from  ")) << log;
    const std::size_t lastMove = log.rfind("Moving file ");
    ASSERT_NE(std::string::npos, lastMove) << log;
    EXPECT_GT(running, lastMove) << "the launch came before the files were moved in\n" << log;
}

TEST_F(UpdateRun, LaunchDoesNotWaitForTheDriveToTakeTheBackup)
{
    vt::test::writeFile(drive.file("data.txt"), "old data");
    publishDescriptor({publish("data.zip", {{"data.txt", "new data"}}, "data.txt")});
    // The temporary folder is there from an earlier run, so the run's first
    // flush through it is the unpacked files': nothing of the product has moved yet.
    Poco::File(drive.file(".tmp")).createDirectories();
    CallHold hold = CallHold::firstDriveFlush();

    auto bootstrap = startBootstrap(hold.environment());
    ASSERT_TRUE(hold.waitUntilHeld(RUN_TIMEOUT_MS)) << drive.readLog();
    const std::string window = vt::test::waitForWindow("Vantorel", WINDOW_TIMEOUT_MS);
    ASSERT_FALSE(window.empty()) << bootstrap->output();
    vt::test::requestWindowClose(window);

    // A slow drive still flushing holds no launch back.
    EXPECT_TRUE(launched()) << drive.readLog();
    hold.release();
    EXPECT_EQ(0, bootstrap->waitFor(RUN_TIMEOUT_MS)) << bootstrap->output();
    // The update does not go into the product that has been started.
    EXPECT_EQ("old data", readWholeFile(drive.file("data.txt")));
    const std::string log = drive.readLog();
    EXPECT_NE(std::string::npos, log.find("Not installing into a product that has been started")) << log;
}

TEST_F(UpdateRun, NothingOutOfDateShowsNoWindowAndStartsNoThread)
{
    vt::test::writeFile(drive.file("data.txt"), "current");
    publishDescriptor({publish("data.zip", {{"data.txt", "current"}}, "data.txt")});

    auto bootstrap = startBootstrap();
    EXPECT_EQ(0, bootstrap->waitFor(RUN_TIMEOUT_MS)) << bootstrap->output();
    EXPECT_TRUE(launched());
    const std::string log = drive.readLog();
    EXPECT_EQ(std::string::npos, log.find("Update available")) << log;
    EXPECT_EQ(std::string::npos, log.find("Starting update thread...")) << log;
    EXPECT_EQ(1, server->requestCount("/sw/00-updates/vtupdate.info"));
    EXPECT_EQ(0, server->requestCount("/sw/00-updates/data.zip"));
}

TEST_F(UpdateRun, APackageTheDriveKeepsOutIsRefusedByTheCheckWithoutAWindow)
{
    // The player's folder stands where the package puts its file.
    Poco::File(drive.file("data.txt")).createDirectories();
    vt::test::writeFile(drive.file("data.txt/mine.txt"), "the player's");
    publishDescriptor({publish("data.zip", {{"data.txt", "new data"}}, "data.txt")});

    auto bootstrap = startBootstrap();
    EXPECT_EQ(0, bootstrap->waitFor(RUN_TIMEOUT_MS)) << bootstrap->output();
    EXPECT_TRUE(launched());
    const std::string log = drive.readLog();
    const std::string warning = "Not installing data.zip: " + drive.file("data.txt")
                                + " is a folder where the package puts a file; the next start tries again";
    EXPECT_NE(std::string::npos, log.find(warning)) << log;
    EXPECT_EQ(log.find(warning), log.rfind(warning)) << log;
    EXPECT_EQ(std::string::npos, log.find("Update available")) << log;
    EXPECT_EQ(std::string::npos, log.find("Starting update thread...")) << log;
    EXPECT_EQ(0, server->transferCount("/sw/00-updates/data.zip"));
    EXPECT_LT(0, server->requestCount("/sw/00-updates/data.zip"));
    EXPECT_EQ("the player's", readWholeFile(drive.file("data.txt/mine.txt")));
}

TEST_F(UpdateRun, WithoutADisplayTheRunEndsWithStatusOneAtStartAndLaunchesNothing)
{
    vt::test::writeFile(drive.file("data.txt"), "old data");
    publishDescriptor({publish("data.zip", {{"data.txt", "new data"}}, "data.txt")});
    const std::string nobody = displayNobodyServes();
    struct Case
    {
        std::string what;
        std::string command;
        std::vector<std::string> arguments;
        std::map<std::string, std::string> environment;
        std::string message;
    };
    const Case cases[] = {
        {"no DISPLAY at all", "/usr/bin/env", {"-u", "DISPLAY", drive.programPath()}, {}, "Can't open display: \n"},
        {"a display nobody serves", drive.programPath(), {}, {{"DISPLAY", nobody}}, "Can't open display: " + nobody},
    };
    for (const auto& c : cases)
    {
        auto environment = c.environment;
        environment["JAVA_HOME"] = stubJava;
        ChildProcess bootstrap(c.command, c.arguments, "/", environment);
        EXPECT_EQ(1, bootstrap.waitFor(RUN_TIMEOUT_MS)) << c.what << "\n" << bootstrap.output();
        EXPECT_NE(std::string::npos, bootstrap.output().find(c.message)) << c.what << "\n" << bootstrap.output();
        // The toolkit's start comes before the guards and the update check.
        EXPECT_EQ(0, server->requestCount("/api")) << c.what;
        EXPECT_EQ("old data", readWholeFile(drive.file("data.txt"))) << c.what;
        EXPECT_FALSE(Poco::File(stubJava + "/cwd").exists()) << c.what << ": launched";
    }
}

TEST_F(UpdateRun, UpdateServerThatIsNotHttpsIsNotAsked)
{
    publishDescriptor({publish("data.zip", {{"data.txt", "new"}}, "data.txt")});
    drive.setProperty("update_server", "http://127.0.0.1:" + std::to_string(server->port()));

    auto bootstrap = startBootstrap();
    EXPECT_EQ(0, bootstrap->waitFor(RUN_TIMEOUT_MS)) << bootstrap->output();
    EXPECT_TRUE(launched());
    EXPECT_EQ(0, server->requestCount("/api"));
    EXPECT_FALSE(Poco::File(drive.file("data.txt")).exists());
    const std::string log = drive.readLog();
    EXPECT_NE(std::string::npos, log.find("[W] Update server http://127.0.0.1:")) << log;
}
