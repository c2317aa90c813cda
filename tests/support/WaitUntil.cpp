#include "support/WaitUntil.h"

#include <Poco/Clock.h>
#include <Poco/Thread.h>

#include <algorithm>

namespace vt { namespace test {

bool waitUntil(const std::function<bool()>& condition, int timeoutMs, int pollMs)
{
    // Monotonic: a clock set while a test waits moves no deadline.
    const Poco::Clock started;
    const Poco::Clock::ClockDiff limit = static_cast<Poco::Clock::ClockDiff>(timeoutMs) * 1000;
    for (;;)
    {
        if (condition()) return true;
        const Poco::Clock::ClockDiff left = limit - started.elapsed();
        if (left <= 0) return false;
        // The last look comes when the time is up, not a poll later.
        Poco::Thread::sleep(static_cast<long>(std::min<Poco::Clock::ClockDiff>(pollMs, (left + 999) / 1000)));
    }
}

} }
