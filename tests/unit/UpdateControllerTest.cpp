// The update controller driven in-process by a scripted engine, behind the
// real progress dialog: every way a run can end, at every phase.

#include "UiTestSupport.h"

#include "support/EngineTest.h"
#include "support/FolderSource.h"
#include "support/LogCapture.h"
#include "support/ProductFolder.h"
#include "vtbootstrap/UpdateController.h"
#include "vtupdater/SoftwareUpdater.h"
#include "vtutil/FileUtils.h"

#include <Poco/Event.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Util/PropertyFileConfiguration.h>

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

using namespace vt::test;
using vt::bootstrap::UpdateController;
using vt::util::FileUtils;

namespace {

/// A point inside the Cancel button of the centred progress dialog.
const int CANCEL_X = WINDOW_LEFT + 556;
const int CANCEL_Y = WINDOW_TOP + 358;

enum class Phase { Download, Install, AfterFinish };
enum class Failure { None, PocoException, StdException, Other };

/// An engine that reports a download in steps, then an installation, and
/// can fail or wait for the test at a chosen phase.
class ScriptedEngine : public vt::updater::SoftwareUpdater
{
public:
    // The script stands in for the whole engine: its source is never asked.
    explicit ScriptedEngine(const vt::util::ProductPaths& paths):
        SoftwareUpdater(paths, new vt::test::FolderSource(paths.tempDir))
    {
    }

    int checkForUpdates() override { return due; }
    void setListener(vt::updater::UpdaterListener* l) override { listener = l; }
    void cancel() override
    {
        cancelled = true;
        SoftwareUpdater::cancel();
        proceed.set();
    }

    void run() override
    {
        ran = true;
        for (int percent = 0; percent <= 100 && !cancelled; percent += 20)
        {
            if (percent == 60) reach(Phase::Download);
            listener->onProgress(percent);
        }
        if (!cancelled) reach(Phase::Install);
        if (!cancelled) listener->onFinished();
        reach(Phase::AfterFinish);
        ended = true;
    }

    int due = 1;
    Phase phase = Phase::Download;
    Failure failure = Failure::None;
    /// Waits at the phase until cancelled or released; for at most 20 s.
    bool waitAtPhase = false;
    Poco::Event atPhase;
    Poco::Event proceed;
    std::atomic<bool> ran{false};
    std::atomic<bool> ended{false};
    std::atomic<bool> cancelled{false};

private:
    void reach(Phase here)
    {
        if (here != phase) return;
        atPhase.set();
        if (waitAtPhase) proceed.tryWait(20000);
        switch (failure)
        {
        case Failure::None: return;
        case Failure::PocoException: throw Poco::IOException("scripted failure");
        case Failure::StdException: throw std::runtime_error("scripted failure");
        case Failure::Other: throw 42;
        }
    }

    vt::updater::UpdaterListener* listener = nullptr;
};

class ControllerRun : public ::testing::Test
{
protected:
    void SetUp() override
    {
        startUi();
        engineHeld = new ScriptedEngine(product.paths());
        engine = engineHeld.get();
        controller = std::make_unique<UpdateController>(new Poco::Util::PropertyFileConfiguration, [this] {
            return Poco::SharedPtr<vt::updater::SoftwareUpdater>(engineHeld);
        });
    }

    /// Runs the controller on this (main) thread while action runs beside it;
    /// a dialog still up 20 s after the action is closed through the window
    /// system, so a fault cannot hang the test. Answers whether run() ended
    /// without that rescue.
    template <typename Action>
    bool runWhile(Action action)
    {
        std::atomic<bool> returned{false};
        std::atomic<bool> rescued{false};
        std::thread helper([&] {
            action();
            const auto hasReturned = [&] { return returned.load(); };
            if (waitUntil(hasReturned, 20000)) return;
            rescued = true;
            do
            {
                const std::string window = waitForWindow("^Vantorel$", 1000);
                if (!window.empty()) requestWindowClose(window);
                engine->proceed.set();
            } while (!waitUntil(hasReturned, 100));
        });
        controller->run();
        returned = true;
        helper.join();
        return !rescued;
    }

    ProductFolder product;
    // The test keeps its own reference: the controller lets go of the engine.
    Poco::SharedPtr<ScriptedEngine> engineHeld;
    ScriptedEngine* engine = nullptr;
    std::unique_ptr<UpdateController> controller;
};

}

TEST_F(ControllerRun, NothingDueShowsNoDialogAndRunsNothing)
{
    engine->due = 0;
    EXPECT_TRUE(runWhile([] {}));
    EXPECT_FALSE(engine->ran);
}

TEST_F(ControllerRun, FinishedUpdateClosesTheDialogAndTheWorkerIsJoined)
{
    LogCapture log;
    engine->phase = Phase::AfterFinish;
    EXPECT_TRUE(runWhile([] {}));
    controller.reset();
    EXPECT_TRUE(log.has(Poco::Message::PRIO_DEBUG, "Updater finished"));
    EXPECT_TRUE(log.has(Poco::Message::PRIO_INFORMATION, "Update available, critical = 0"));
}

struct FailureCase
{
    const char* name;
    Phase phase;
    Failure failure;
    const char* reason;
};

class ControllerFailure : public ControllerRun, public ::testing::WithParamInterface<FailureCase>
{
};

TEST_P(ControllerFailure, ClosesTheDialogWithTheReasonLogged)
{
    const FailureCase& c = GetParam();
    LogCapture log;
    engine->phase = c.phase;
    engine->failure = c.failure;
    EXPECT_TRUE(runWhile([] {})) << "the dialog stayed up after the worker failed";
    controller.reset();
    EXPECT_TRUE(log.has(Poco::Message::PRIO_ERROR, std::string("Update thread failed: ") + c.reason));
    EXPECT_TRUE(log.has(Poco::Message::PRIO_WARNING, "Updater error 0"));
}

INSTANTIATE_TEST_SUITE_P(
    Phases, ControllerFailure,
    ::testing::Values(FailureCase{"DownloadPoco", Phase::Download, Failure::PocoException, "I/O error: scripted failure"},
                      FailureCase{"DownloadStd", Phase::Download, Failure::StdException, "scripted failure"},
                      FailureCase{"InstallStd", Phase::Install, Failure::StdException, "scripted failure"},
                      FailureCase{"InstallOther", Phase::Install, Failure::Other, "unknown exception"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

class ControllerCancel : public ControllerRun, public ::testing::WithParamInterface<Phase>
{
};

TEST_P(ControllerCancel, CancelStopsTheEngineAndTheRunEnds)
{
    LogCapture log;
    engine->phase = GetParam();
    engine->waitAtPhase = true;
    EXPECT_TRUE(runWhile([this] {
        if (!engine->atPhase.tryWait(20000)) return;
        if (waitForWindow("^Vantorel$", WINDOW_TIMEOUT_MS).empty()) return;
        clickAt(CANCEL_X, CANCEL_Y);
    }));
    EXPECT_TRUE(engine->cancelled);
    controller.reset();
    EXPECT_TRUE(log.has(Poco::Message::PRIO_INFORMATION, "Update cancelled"));
    EXPECT_FALSE(log.has(Poco::Message::PRIO_DEBUG, "Updater finished"));
}

INSTANTIATE_TEST_SUITE_P(Phases, ControllerCancel, ::testing::Values(Phase::Download, Phase::Install),
                         [](const ::testing::TestParamInfo<Phase>& info) {
                             return std::string(info.param == Phase::Download ? "Download" : "Install");
                         });

TEST_F(ControllerRun, WorkerThatOutlivesTheWaitIsToldToStopAndJoinedAtTheEnd)
{
    LogCapture log;
    // The dialog closes at the end of the work; the worker then keeps going.
    engine->phase = Phase::AfterFinish;
    engine->waitAtPhase = true;
    engine->proceed.reset();
    EXPECT_TRUE(runWhile([] {}));
    // run() has returned after its wait ran out, with the worker still busy.
    EXPECT_TRUE(log.has(Poco::Message::PRIO_TRACE, "Update thread timed out."));
    EXPECT_TRUE(engine->cancelled) << "the engine was not told to stop before the launch";
    controller.reset();
    EXPECT_TRUE(log.has(Poco::Message::PRIO_DEBUG, "Waiting for the update thread to end..."));
}

namespace {

/// The controller with the real engine over a served folder.
class ControllerWithEngine : public EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        startUi();
    }
};

}

TEST_F(ControllerWithEngine, AnInstalledPackagesScratchGoesOnlyOnceTheProductHasStarted)
{
    const TestPackage package = publish("p.zip", {{"check.txt", "check 2"}, {"sub/a.txt", "a 2"}}, optionsFor("check.txt"));
    writeDescriptor({package.line});
    vt::test::writeTree(product, {{"check.txt", "check 1"}, {"sub/a.txt", "a 1"}});
    Poco::SharedPtr<vt::updater::SoftwareUpdater> engine(newEngine().release());
    auto controller = std::make_unique<UpdateController>(new Poco::Util::PropertyFileConfiguration,
                                                         [engine] { return engine; });
    // The dialog closes when the run ends; one still up after 20 s is closed, failing the test.
    std::atomic<bool> returned{false};
    std::atomic<bool> rescued{false};
    std::thread helper([&] {
        const auto hasReturned = [&] { return returned.load(); };
        if (waitUntil(hasReturned, 20000)) return;
        rescued = true;
        do
        {
            const std::string window = waitForWindow("^Vantorel$", 1000);
            if (!window.empty()) requestWindowClose(window);
        } while (!waitUntil(hasReturned, 100));
    });
    controller->run();
    returned = true;
    helper.join();
    ASSERT_FALSE(rescued);

    // Where the program starts the product: the new files are in, their scratch still waits.
    EXPECT_EQ("check 2", productFile("check.txt"));
    EXPECT_EQ("a 2", productFile("sub/a.txt"));
    EXPECT_TRUE(Poco::File(FileUtils::join(packageFolder(package), "backup/sub/a.txt")).exists());
    EXPECT_TRUE(Poco::File(FileUtils::join(packageFolder(package), "installed")).exists());

    // Released after the launch, the controller clears it.
    controller.reset();
    EXPECT_TRUE(tempContent().empty()) << tempContent().front();
    EXPECT_EQ("check 2", productFile("check.txt"));
}
