// The start's check for updates, on a thread of its own with a deadline.
#include "vtbootstrap/UpdateCheck.h"

#include <algorithm>

namespace vt { namespace bootstrap {

UpdateCheck::UpdateCheck(vt::updater::SoftwareUpdater& engine): engine(engine), thread("update check")
{
}

UpdateCheck::~UpdateCheck()
{
    if (started) thread.join();
}

std::optional<int> UpdateCheck::answerWithin(Poco::Timespan limit)
{
    thread.start(*this);
    started = true;
    // A deadline already past gives a negative limit, which becomes 0: the answer then counts only
    // if it is already there.
    const long limitMs = static_cast<long>(std::max<Poco::Timespan::TimeDiff>(limit.totalMilliseconds(), 0));
    if (!answered.tryWait(limitMs))
    {
        // The thread is not joined here, so started stays true and the destructor joins it.
        engine.cancel();
        return std::nullopt;
    }
    thread.join();
    started = false;
    if (failure) std::rethrow_exception(failure);
    return status;
}

void UpdateCheck::run()
{
    try
    {
        status = engine.checkForUpdates();
    }
    catch (...)
    {
        failure = std::current_exception();
    }
    // Set last, on success and failure alike: the waiting thread reads status and failure after
    // it.
    answered.set();
}

} }
