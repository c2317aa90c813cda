#pragma once

// Helpers for the tests that build real windows on the test process's own X server.

#include "support/ScreenWait.h"
#include "support/WaitUntil.h"
#include "support/WindowCloseRequest.h"
#include "support/XvfbDisplay.h"
#include "support/Xdotool.h"
#include "vtui/UI.h"
#include "vtui/VtWindow.h"

#include <atomic>
#include <thread>

namespace vt { namespace test {

/// Where the program's 800 x 600 windows land on the 1280 x 1024 test screen.
inline constexpr int WINDOW_LEFT = 240;
inline constexpr int WINDOW_TOP = 212;
/// How long a helper waits for a window to appear or go.
inline constexpr int WINDOW_TIMEOUT_MS = 10000;

/// Starts the X server and the toolkit once for this test process. Call it on
/// the test's main thread: the toolkit lock is taken for that thread.
inline void startUi()
{
    static const bool started = [] {
        ensureDisplay();
        vt::ui::UI::init();
        return true;
    }();
    (void)started;
}

/// Runs window.showModal() on the calling (main) thread while action runs on
/// a helper thread, as a user or a worker would. If the window is still shown
/// after the action and a grace time, it is closed, so a failing test cannot
/// hang. Answers whether showModal ended without that rescue.
template <typename Action>
bool showModalWhile(vt::ui::VtWindow& window, Action action, int graceMs = 5000)
{
    std::atomic<bool> returned{false};
    std::atomic<bool> rescued{false};
    std::thread helper([&] {
        action();
        const auto hasReturned = [&] { return returned.load(); };
        if (waitUntil(hasReturned, graceMs)) return;
        rescued = true;
        do
        {
            window.close();
        } while (!waitUntil(hasReturned, 100));
    });
    window.showModal();
    returned = true;
    helper.join();
    return !rescued;
}

inline bool sameColour(const Rgb& a, const Rgb& b)
{
    return a.r == b.r && a.g == b.g && a.b == b.b;
}

inline constexpr Rgb BLACK{0, 0, 0};
inline constexpr Rgb ACCENT{255, 40, 40};
inline constexpr Rgb GREY{64, 64, 64};

} }
