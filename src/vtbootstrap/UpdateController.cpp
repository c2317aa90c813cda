// The automatic update at start-up: the check, the dialog and the worker.
#include "vtbootstrap/UpdateController.h"

#include "vtbootstrap/StartClock.h"
#include "vtbootstrap/UpdateCheck.h"
#include "vtbootstrap/WorkerEdge.h"
#include "vtui/ProgressDialog.h"
#include "vtupdater/download/HttpUpdateSource.h"
#include "vtutil/Configuration.h"
#include "vtutil/Constants.h"
#include "vtutil/CurrentLocale.h"
#include "vtutil/Logging.h"
#include "vtutil/ProductPaths.h"

#include <Poco/Exception.h>
#include <Poco/URI.h>

using vt::util::CurrentLocale;
using vt::util::getLogger;

namespace vt { namespace bootstrap {

namespace {

const long WORKER_WAIT_MS = 1000;
/// From the program's start to the launch or the dialog, the player sees no
/// window: the check must have answered by then, or this start goes on
/// without the update. A second is left for what follows the check.
const int START_LIMIT_S = 20;
const Poco::Timespan CHECK_DEADLINE(START_LIMIT_S - 1, 0);
/// Set at build time (VT_UPDATE_SERVER); the maker puts the real update host there.
const char* const DEFAULT_UPDATE_SERVER = VT_DEFAULT_UPDATE_SERVER;

/// The update server of the configuration. The descriptor it serves decides
/// what lands on the drive, so only an https address is taken.
std::string updateServerFrom(const Poco::Util::AbstractConfiguration& configuration)
{
    const std::string server = vt::util::readString(configuration, KEY_UPDATE_SERVER, DEFAULT_UPDATE_SERVER);
    try
    {
        if (Poco::URI(server).getScheme() == "https") return server;
    }
    catch (const Poco::Exception&)
    {
    }
    poco_warning_f2(getLogger(), "Update server %s is not an https address, using %s", server,
                    std::string(DEFAULT_UPDATE_SERVER));
    return DEFAULT_UPDATE_SERVER;
}

}

UpdateController::UpdateController(const Poco::AutoPtr<Poco::Util::AbstractConfiguration>& configuration)
    : UpdateController(configuration, [configuration]() -> Poco::SharedPtr<vt::updater::SoftwareUpdater> {
          return new vt::updater::SoftwareUpdater(vt::util::ProductPaths::ofProcess(),
                                                  new vt::updater::HttpUpdateSource(updateServerFrom(*configuration)));
      })
{
    // The player has waited since the program started, not since now.
    waitedBefore = StartClock::elapsed();
}

UpdateController::UpdateController(const Poco::AutoPtr<Poco::Util::AbstractConfiguration>& configuration,
                                   EngineFactory newEngine)
    : configuration(configuration), newEngine(std::move(newEngine))
{
}

UpdateController::~UpdateController()
{
    try
    {
        waitForWorker();
    }
    catch (...)
    {
        // Joining can only fail for a thread that was never started.
    }
    // The product has started by now: what the installs left in the
    // temporary folder goes while it runs.
    try
    {
        if (engine && workerJoined) engine->clearInstalledScratch();
    }
    catch (...)
    {
        // Left on the drive: the next start clears it.
    }
    deleteDialog();
    // A check that missed its deadline may still be ending with the engine.
    check.reset();
    engine = nullptr;
}

void UpdateController::run()
{
    engine = newEngine();
    engine->setListener(this);
    engine->setUpdateFile(UPDATE_FILE_NAME);

    check = std::make_unique<UpdateCheck>(*engine);
    const std::optional<int> answer = check->answerWithin(CHECK_DEADLINE - waitedBefore - Poco::Timespan(made.elapsed()));
    if (!answer)
    {
        poco_warning_f1(getLogger(),
                        "The update check did not answer within %d s of the start, so this start skips the update; "
                        "the next start tries again",
                        START_LIMIT_S);
        // Never start the product while a settled installation's files are moving.
        engine->closeProductForLaunch();
        return;
    }
    check.reset();
    const int status = *answer;
    if (status == 0)
    {
        engine = nullptr;
        return;
    }

    const bool critical = status == 2;
    poco_information_f1(getLogger(), "Update available, critical = %d", critical ? 1 : 0);

    const std::string heading = CurrentLocale::getText("UPDATING_HEADING");
    const std::string line1 = CurrentLocale::getText("UPDATING_1");
    const std::string line2 = CurrentLocale::getText(critical ? "UPDATING_CRITICAL" : "UPDATING_2");
    {
        std::lock_guard<std::mutex> lock(dialogMutex);
        dialog = std::make_unique<vt::ui::ProgressDialog>(!critical, heading, line1, line2);
    }

    // The launch never waits for the drive to give the scratch's space back.
    engine->leaveScratchForLaunch();
    edge = std::make_unique<WorkerEdge>(*engine, *this);
    worker = std::make_unique<Poco::Thread>();
    poco_trace(getLogger(), "Starting update thread...");
    try
    {
        worker->start(*edge);
    }
    catch (const Poco::Exception& e)
    {
        poco_error_f1(getLogger(), "Cannot start the update thread: %s", e.displayText());
        worker.reset();
        deleteDialog();
        return;
    }

    // Only this thread changes the pointer, so it stays valid here.
    dialog->showModal();
    const bool cancelled = dialog->cancelled;
    deleteDialog();

    if (cancelled)
    {
        poco_information(getLogger(), "Update cancelled");
        engine->cancel();
    }

    poco_trace(getLogger(), "Waiting for update thread...");
    if (worker->tryJoin(WORKER_WAIT_MS))
    {
        workerJoined = true;
        poco_trace(getLogger(), "Finished waiting for update thread.");
    }
    else
    {
        poco_trace(getLogger(), "Update thread timed out.");
        // The product starts next: the worker stops at its next check point,
        // a transfer in progress is cut off now.
        engine->cancel();
    }
    // Never start the product while its files are being replaced.
    engine->closeProductForLaunch();
}

void UpdateController::waitForWorker()
{
    if (!worker || workerJoined) return;
    poco_debug(getLogger(), "Waiting for the update thread to end...");
    worker->join();
    workerJoined = true;
}

void UpdateController::deleteDialog()
{
    std::unique_ptr<vt::ui::ProgressDialog> detached;
    {
        std::lock_guard<std::mutex> lock(dialogMutex);
        detached = std::move(dialog);
    }
    // Deleted outside the mutex: no worker call can reach it any more.
}

void UpdateController::onProgress(int percent)
{
    poco_trace_f1(getLogger(), "Updater downloaded %i%%", percent);
    std::lock_guard<std::mutex> lock(dialogMutex);
    if (!dialog) return;
    dialog->setProgress(static_cast<float>(percent));
    if (percent == 100) dialog->setIndeterminate(true);
}

void UpdateController::onFinished()
{
    poco_debug(getLogger(), "Updater finished");
    std::lock_guard<std::mutex> lock(dialogMutex);
    if (dialog) dialog->close();
}

void UpdateController::onError(int code)
{
    poco_warning_f1(getLogger(), "Updater error %i", code);
    std::lock_guard<std::mutex> lock(dialogMutex);
    if (dialog) dialog->close();
}

} }
