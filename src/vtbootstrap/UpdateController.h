#pragma once

#include "vtupdater/SoftwareUpdater.h"
#include "vtupdater/UpdaterListener.h"

#include <Poco/AutoPtr.h>
#include <Poco/SharedPtr.h>
#include <Poco/Thread.h>
#include <Poco/Util/AbstractConfiguration.h>

#include <memory>
#include <mutex>

namespace vt { namespace ui { class ProgressDialog; } }

namespace vt { namespace bootstrap {

/// Runs the automatic update at start-up: asks the update server whether
/// anything is out of date and, if so, runs the engine on a worker thread
/// behind the progress dialog. As the engine's listener it forwards progress
/// to the dialog and closes it at the end or on an error.
///
/// A worker may still be installing when run() returns (the wait for it is
/// short); the controller stays its listener and owns it until destroyed,
/// and the destructor waits for it, so keep the controller until the launch
/// has happened.
class UpdateController : public vt::updater::UpdaterListener
{
public:
    /// Keeps a reference to the configuration; reads the update server from "update_server".
    explicit UpdateController(const Poco::AutoPtr<Poco::Util::AbstractConfiguration>& configuration);
    /// Waits for a worker that is still running, then releases everything.
    virtual ~UpdateController();

    /// Runs one automatic update on the main thread and returns when the
    /// launch may go ahead: at once when nothing is out of date, otherwise
    /// when the dialog has closed and the worker has ended or 1000 ms have passed.
    void run();

    /// Waits, without a time limit, for a worker that is still running.
    void waitForWorker();

    void onProgress(int percent) override;
    void onFinished() override;
    void onError(int code) override;

private:
    /// Stops the worker's calls from reaching the dialog, then deletes it.
    void deleteDialog();

    Poco::AutoPtr<Poco::Util::AbstractConfiguration> configuration;
    Poco::SharedPtr<vt::updater::SoftwareUpdater> engine;
    std::unique_ptr<Poco::Thread> worker;

    /// Guards the dialog pointer between the worker's listener calls and its deletion.
    std::mutex dialogMutex;
    vt::ui::ProgressDialog* dialog = nullptr;
};

} }
