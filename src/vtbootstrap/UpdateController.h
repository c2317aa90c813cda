#pragma once

#include "vtupdater/SoftwareUpdater.h"
#include "vtupdater/UpdaterListener.h"

#include <Poco/AutoPtr.h>
#include <Poco/SharedPtr.h>
#include <Poco/Thread.h>
#include <Poco/Timespan.h>
#include <Poco/Timestamp.h>
#include <Poco/Util/AbstractConfiguration.h>

#include <functional>
#include <memory>
#include <mutex>

namespace vt { namespace ui { class ProgressDialog; } }

namespace vt { namespace bootstrap {

class UpdateCheck;
class WorkerEdge;

/// Runs the automatic update at start-up: asks the update server whether
/// anything is out of date and, if so, runs the engine on a worker thread
/// behind the progress dialog. As the engine's listener it forwards progress
/// to the dialog and closes it at the end or on an error.
///
/// When run() returns, no package is being moved into the product and none
/// will be, so the product may start. The worker may still be ending (it was
/// told to stop), and the installed packages' scratch is still in the
/// temporary folder; the destructor joins the worker and clears the scratch,
/// so keep the controller until the launch has happened.
class UpdateController : public vt::updater::UpdaterListener
{
public:
    /// Makes the engine that run() uses.
    using EngineFactory = std::function<Poco::SharedPtr<vt::updater::SoftwareUpdater>()>;

    /// Keeps a reference to the configuration; the engine talks to the update
    /// server of "update_server".
    explicit UpdateController(const Poco::AutoPtr<Poco::Util::AbstractConfiguration>& configuration);
    /// As above with engines from newEngine (called once per run, on the
    /// main thread); the check's 19 s count from now.
    UpdateController(const Poco::AutoPtr<Poco::Util::AbstractConfiguration>& configuration, EngineFactory newEngine);
    /// Joins the worker, has the engine clear what its installs left in the
    /// temporary folder, then releases everything. Main thread, once the
    /// product has started.
    virtual ~UpdateController();

    UpdateController(const UpdateController&) = delete;
    UpdateController& operator=(const UpdateController&) = delete;

    /// Runs one automatic update on the main thread and returns when the
    /// launch may go ahead: at once when nothing is out of date or when the
    /// check has not answered within 19 s of the program's start, otherwise
    /// when the dialog has closed and the worker has ended or 1000 ms have
    /// passed. In the latter case the engine is told to stop and run() waits
    /// for a package move or restore in progress. Throws what the engine's
    /// factory or check throws.
    void run();

    /// Joins the worker, however long it takes. Main thread.
    void waitForWorker();

    void onProgress(int percent) override;
    void onFinished() override;
    void onError(int code) override;

private:
    /// Stops the worker's calls from reaching the dialog, then deletes it.
    void deleteDialog();

    Poco::AutoPtr<Poco::Util::AbstractConfiguration> configuration;
    EngineFactory newEngine;
    /// What the player had waited when the controller was made (the
    /// program's start counts), and since when: the check's deadline.
    Poco::Timespan waitedBefore;
    const Poco::Timestamp made;
    Poco::SharedPtr<vt::updater::SoftwareUpdater> engine;
    std::unique_ptr<UpdateCheck> check;
    std::unique_ptr<WorkerEdge> edge;
    std::unique_ptr<Poco::Thread> worker;
    bool workerJoined = false;

    /// Guards dialog between the worker's listener calls and the dialog's
    /// deletion on the main thread. Lock order: the main thread may hold the
    /// toolkit lock and then take this mutex; the worker takes only this
    /// mutex, never the toolkit lock (the dialog's worker operations only post
    /// and wake the loop), so neither can wait for the other in a circle.
    std::mutex dialogMutex;
    std::unique_ptr<vt::ui::ProgressDialog> dialog;
};

} }
