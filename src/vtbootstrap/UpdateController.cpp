#include "vtbootstrap/UpdateController.h"

#include "vtui/ProgressDialog.h"
#include "vtupdater/HttpSoftwareUpdater.h"
#include "vtutil/Configuration.h"
#include "vtutil/Constants.h"
#include "vtutil/CurrentLocale.h"
#include "vtutil/Logging.h"

#include <FL/Fl.H>
#include <Poco/Exception.h>
#include <Poco/URI.h>

using vt::util::CurrentLocale;
using vt::util::getLogger;

namespace vt { namespace bootstrap {

namespace {

const long WORKER_WAIT_MS = 1000;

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

/// Lets the worker take the toolkit lock while the main thread waits for it,
/// so that a listener call already under way can finish.
class ToolkitUnlocked
{
public:
    ToolkitUnlocked() { Fl::unlock(); }
    ~ToolkitUnlocked() { Fl::lock(); }
};

}

UpdateController::UpdateController(const Poco::AutoPtr<Poco::Util::AbstractConfiguration>& configuration)
    : configuration(configuration)
{
}

UpdateController::~UpdateController()
{
    waitForWorker();
    engine = nullptr;
}

void UpdateController::run()
{
    engine = new vt::updater::HttpSoftwareUpdater(updateServerFrom(*configuration));
    engine->setListener(this);
    engine->setUpdateFile(UPDATE_FILE_NAME);

    const int status = engine->checkForUpdates();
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
    // No lock yet: the worker that shares the pointer starts below.
    dialog = new vt::ui::ProgressDialog(!critical, heading, line1, line2);

    worker = std::make_unique<Poco::Thread>();
    poco_trace(getLogger(), "Starting update thread...");
    worker->start(*engine);

    dialog->showModal();

    if (dialog->cancelled)
    {
        poco_information(getLogger(), "Update cancelled");
        engine->cancel();
    }

    poco_trace(getLogger(), "Waiting for update thread...");
    {
        ToolkitUnlocked unlocked;
        try
        {
            worker->join(WORKER_WAIT_MS);
            poco_trace(getLogger(), "Finished waiting for update thread.");
        }
        catch (const Poco::Exception&)
        {
            poco_trace(getLogger(), "Update thread timed out.");
        }
        // Detached while the toolkit is free, so that a listener call holding
        // the dialog can finish before the dialog goes.
        deleteDialog();
    }
}

void UpdateController::waitForWorker()
{
    if (worker && worker->isRunning())
    {
        poco_debug(getLogger(), "Waiting for the update to finish before exiting...");
        worker->join();
    }
}

void UpdateController::deleteDialog()
{
    vt::ui::ProgressDialog* detached = nullptr;
    {
        std::lock_guard<std::mutex> lock(dialogMutex);
        std::swap(detached, dialog);
    }
    Fl::lock();
    delete detached;
    Fl::unlock();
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
