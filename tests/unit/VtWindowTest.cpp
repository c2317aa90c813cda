#include "UiTestSupport.h"

#include "vtui/VtWindow.h"

#include <FL/Fl.H>
#include <FL/Fl_Window.H>

#include <gtest/gtest.h>

#include <future>

using namespace vt::test;
using vt::ui::VtWindow;

namespace {

/// A bare window, its group ended as a dialog would end it.
struct PlainWindow : VtWindow
{
    PlainWindow() { window->end(); }
};

}

TEST(VtWindow, IsAnEightHundredBySixHundredWindowTitledWithTheProductName)
{
    startUi();
    PlainWindow plain;
    EXPECT_EQ(800, plain.getWindow()->w());
    EXPECT_EQ(600, plain.getWindow()->h());
    EXPECT_STREQ("Vantorel", plain.getWindow()->label());
    EXPECT_FALSE(plain.getWindow()->shown());
}

TEST(VtWindow, ShowModalCentresTheWindowAndCloseFromAnotherThreadEndsIt)
{
    startUi();
    PlainWindow plain;
    std::optional<WindowGeometry> placed;
    const bool ended = showModalWhile(plain, [&] {
        const std::string id = waitForWindow("^Vantorel$", WINDOW_TIMEOUT_MS);
        if (id.empty()) return;
        placed = geometry(id);
        plain.close();
    });
    EXPECT_TRUE(ended);
    EXPECT_FALSE(plain.getWindow()->shown());
    EXPECT_EQ(WINDOW_LEFT, plain.getWindow()->x());
    EXPECT_EQ(WINDOW_TOP, plain.getWindow()->y());
    ASSERT_TRUE(placed);
    EXPECT_EQ(WINDOW_LEFT, placed->x);
    EXPECT_EQ(WINDOW_TOP, placed->y);

    // It can be shown again.
    EXPECT_TRUE(showModalWhile(plain, [&] {
        if (!waitForWindow("^Vantorel$", WINDOW_TIMEOUT_MS).empty()) plain.close();
    }));
}

TEST(VtWindow, CloseOnAHiddenWindowTakesNoLockAndEndsTheNextShowModalAtOnce)
{
    startUi();
    PlainWindow plain;
    // The main thread holds the toolkit lock here, as it does outside Fl::wait.
    std::future<void> closing = std::async(std::launch::async, [&] { plain.close(); });
    const bool returnedAtOnce = closing.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    // Should close wait for the lock after all, let it have it so the test ends.
    while (closing.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) Fl::wait(0.05);
    EXPECT_TRUE(returnedAtOnce);
    EXPECT_FALSE(plain.getWindow()->shown());

    // A worker that finishes before its dialog is shown must not leave the
    // main thread waiting for a close that already happened.
    EXPECT_TRUE(showModalWhile(plain, [] {}, 2000));
    EXPECT_FALSE(plain.getWindow()->shown());
}
