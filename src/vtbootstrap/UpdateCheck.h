#pragma once

#include "vtupdater/SoftwareUpdater.h"

#include <Poco/Event.h>
#include <Poco/Runnable.h>
#include <Poco/Thread.h>
#include <Poco/Timespan.h>

#include <exception>
#include <optional>

namespace vt { namespace bootstrap {

/// The start's check for updates, with a bound: it runs on a thread of its
/// own while the main thread waits at most until the deadline, since until
/// the check answers the player sees no window at all, whatever the server
/// does (accepts and never answers, answers each request late, trickles).
class UpdateCheck : private Poco::Runnable
{
public:
    /// The engine must outlive this object.
    explicit UpdateCheck(vt::updater::SoftwareUpdater& engine);
    /// Waits for the thread, however long it takes: a check told to stop ends
    /// its request at once.
    ~UpdateCheck();

    UpdateCheck(const UpdateCheck&) = delete;
    UpdateCheck& operator=(const UpdateCheck&) = delete;

    /// The check's answer (see SoftwareUpdater::checkForUpdates), or none
    /// when it has not answered within limit: the engine is then told to
    /// stop, and this start goes on without an update. Throws what the check
    /// throws. Main thread, once.
    std::optional<int> answerWithin(Poco::Timespan limit);

private:
    void run() override;

    vt::updater::SoftwareUpdater& engine;
    Poco::Thread thread;
    Poco::Event answered;
    int status = 0;
    std::exception_ptr failure;
    bool started = false;
};

} }
