#include "support/ScreenWait.h"

#include "support/WaitUntil.h"

#include <optional>

namespace vt { namespace test {

namespace {

/// A picture of the screen costs more than a look at a variable.
const int SCREEN_POLL_MS = 50;

}

ScreenWait waitForScreen(const std::function<bool(const ScreenImage&)>& condition, int timeoutMs)
{
    std::optional<ScreenImage> last;
    const bool met = waitUntil(
        [&] {
            last = captureScreen();
            return condition(*last);
        },
        timeoutMs, SCREEN_POLL_MS);
    return ScreenWait{met, std::move(*last)};
}

} }
