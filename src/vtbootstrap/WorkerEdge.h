#pragma once

#include "vtupdater/UpdaterListener.h"

#include <Poco/Runnable.h>

namespace vt { namespace bootstrap {

/// The edge of the update worker thread: runs the work and catches whatever
/// it throws, so that no failure ends the thread unseen. A failure is logged
/// with its reason and reported to the listener as an error, which closes the
/// progress dialog.
class WorkerEdge : public Poco::Runnable
{
public:
    /// Both must outlive run().
    WorkerEdge(Poco::Runnable& work, vt::updater::UpdaterListener& listener);

    /// Runs the work. Never throws.
    void run() override;

private:
    void reportFailure(const std::string& reason);

    Poco::Runnable& work;
    vt::updater::UpdaterListener& listener;
};

} }
