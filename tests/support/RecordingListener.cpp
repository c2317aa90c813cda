/*
 * Keeps the engine's callbacks in unlocked members, in arrival order, so the last percentage and
 * last error are simply the ends of two lists.
 */
#include "support/RecordingListener.h"

namespace vt { namespace test {

void RecordingListener::onProgress(int percent)
{
    percents.push_back(percent);
    // The hook returns before the event is set, so a thread waiting for the first percentage wakes
    // after it.
    if (whenProgress) whenProgress(percent);
    firstProgress.set();
}

void RecordingListener::onFinished()
{
    ++finished;
}

void RecordingListener::onError(int code)
{
    errors.push_back(code);
}

int RecordingListener::lastPercent() const
{
    return percents.empty() ? -1 : percents.back();
}

int RecordingListener::lastErrorCode() const
{
    return errors.empty() ? -1 : errors.back();
}

} }
