// Before the toolkit's drawing header, which brings in Xlib and its macros.
#include <gtest/gtest.h>

#include "UiTestSupport.h"

#include "vtui/InfoDialog.h"
#include "vtui/UI.h"

#include <FL/Fl_Window.H>
#include <FL/fl_draw.H>

#include <functional>
#include <optional>

using namespace vt::test;
using vt::ui::InfoDialog;
using vt::ui::UI;

namespace {

/// Left and right screen columns of the bright pixels in a band of rows, if any.
std::optional<std::pair<int, int>> brightColumns(const ScreenImage& image, int top, int bottom)
{
    std::optional<std::pair<int, int>> found;
    // The bottom row is excluded, so a band of 120 to 160 covers 40 rows. Each row is scanned over
    // the full image width, not just the window's part of it.
    for (int y = top; y < bottom; ++y)
    {
        for (int x = 0; x < image.width(); ++x)
        {
            const Rgb p = image.pixel(x, y);
            // All three channels must exceed 200, so a pure red pixel (255, 0, 0) does not count,
            // nor do the dimmer edges of smoothed letters.
            if (p.r > 200 && p.g > 200 && p.b > 200)
            {
                // The first hit seeds both ends, so the min and max below have a value to compare
                // with.
                if (!found) found = std::make_pair(x, x);
                found->first = std::min(found->first, x);
                found->second = std::max(found->second, x);
            }
        }
    }
    return found;
}

// Samples one pixel, 2 right of and 3 below the button's corner at 370,380: past the notch and
// well away from the middle. The tests wait on it as the sign that the dialog has been painted.
bool okButtonDrawn(const ScreenImage& image)
{
    return sameColour(ACCENT, image.pixel(WINDOW_LEFT + 372, WINDOW_TOP + 383));
}

}

TEST(InfoDialog, ShowsCentredBlackWindowWithWhiteTextsAndRedOkButton)
{
    startUi();
    const std::string line1 = "Write to help@vantorel.example";
    InfoDialog dialog("Already running", line1, "Second line", "", "");

    std::optional<WindowGeometry> placed;
    std::optional<ScreenImage> screen;
    bool closedByEnter = false;
    const bool ended = showModalWhile(dialog, [&] {
        const std::string id = waitForWindow("^Vantorel$", WINDOW_TIMEOUT_MS);
        // Leaves the optionals empty and closedByEnter false, so a window that never appears fails
        // in the checks after the dialog.
        if (id.empty()) return;
        placed = geometry(id);
        // Captured before Return is sent, because that key closes the dialog; the pixel checks
        // then work on the stored image.
        screen = waitForScreen(okButtonDrawn, WINDOW_TIMEOUT_MS).image;
        sendKey(id, "Return");
        closedByEnter = waitForWindowGone(id, WINDOW_TIMEOUT_MS);
    });
    EXPECT_TRUE(ended);
    EXPECT_TRUE(closedByEnter);

    // An ASSERT, since the lines below dereference the optional.
    ASSERT_TRUE(placed);
    EXPECT_EQ(WINDOW_LEFT, placed->x);
    EXPECT_EQ(WINDOW_TOP, placed->y);
    EXPECT_EQ(800, placed->width);
    EXPECT_EQ(600, placed->height);

    ASSERT_TRUE(screen);
    const ScreenImage& image = *screen;
    if (!okButtonDrawn(image)) image.savePng("InfoDialog-failed.png");
    const auto at = [&](int x, int y) { return image.pixel(WINDOW_LEFT + x, WINDOW_TOP + y); };

    // Black ground, and blank rows where the third and fourth lines are empty.
    for (const auto& point : {std::make_pair(5, 5), std::make_pair(795, 595), std::make_pair(400, 500)})
    {
        EXPECT_TRUE(sameColour(BLACK, at(point.first, point.second))) << point.first << "," << point.second;
    }
    // The band ends above row 380, which keeps any bright pixels of the button out of it.
    EXPECT_FALSE(brightColumns(image, WINDOW_TOP + 280, WINDOW_TOP + 370));

    // The heading is white and centred on the window's middle.
    const auto heading = brightColumns(image, WINDOW_TOP + 120, WINDOW_TOP + 160);
    ASSERT_TRUE(heading);
    // The midpoint of the outermost bright columns: window columns 350 and 449 would give 399.5,
    // well within the 3 pixels allowed.
    EXPECT_NEAR(WINDOW_LEFT + 400, (heading->first + heading->second) / 2.0, 3.0);

    // The "@" is drawn as itself: the row is as wide as the whole text, not cut at a symbol.
    const auto first = brightColumns(image, WINDOW_TOP + 180, WINDOW_TOP + 220);
    ASSERT_TRUE(first);
    // fl_width measures in the current font, so the font has to be set first.
    fl_font(FL_HELVETICA, 18);
    // Both columns are inclusive, hence the 1: columns 10 to 19 are 10 pixels wide.
    EXPECT_NEAR(fl_width(line1.c_str()), first->second - first->first + 1, 6.0);

    // The red OK button at 370,380 60x30 with notched corners, covering rows 380 to 410.
    EXPECT_TRUE(sameColour(BLACK, at(370, 380)));
    EXPECT_TRUE(sameColour(ACCENT, at(371, 380)));
    EXPECT_TRUE(sameColour(ACCENT, at(428, 380)));
    EXPECT_TRUE(sameColour(BLACK, at(429, 380)));
    EXPECT_TRUE(sameColour(ACCENT, at(370, 381)));
    // Row 409 still reaches the last column, 370 + 60 - 1 = 429; the bottom notch is one row
    // lower.
    EXPECT_TRUE(sameColour(ACCENT, at(429, 409)));
    EXPECT_TRUE(sameColour(BLACK, at(430, 395)));
    EXPECT_TRUE(sameColour(BLACK, at(370, 410)));
    EXPECT_TRUE(sameColour(ACCENT, at(371, 410)));
    EXPECT_TRUE(sameColour(BLACK, at(400, 411)));
    EXPECT_TRUE(sameColour(BLACK, at(369, 395)));
}

TEST(InfoDialog, ClosedByEscapeTheCloseControlOrAClickOnOk)
{
    startUi();
    const struct
    {
        const char* name;
        std::function<void(const std::string& id)> close;
    } cases[] = {
        {"Escape", [](const std::string& id) { sendKey(id, "Escape"); }},
        {"close control", [](const std::string& id) { requestWindowClose(id); }},
        {"click on OK", [](const std::string&) { clickAt(WINDOW_LEFT + 400, WINDOW_TOP + 395); }},
    };
    for (const auto& c : cases)
    {
        // A new dialog for each case, so none starts from one already closed.
        InfoDialog dialog("Heading", "", "", "", "");
        bool gone = false;
        const bool ended = showModalWhile(dialog, [&] {
            const std::string id = waitForWindow("^Vantorel$", WINDOW_TIMEOUT_MS);
            if (id.empty()) return;
            // Used only for its delay, so that the input does not arrive before the button is
            // painted.
            waitForScreen(okButtonDrawn, WINDOW_TIMEOUT_MS);
            c.close(id);
            gone = waitForWindowGone(id, WINDOW_TIMEOUT_MS);
        });
        EXPECT_TRUE(ended) << c.name;
        EXPECT_TRUE(gone) << c.name;
        EXPECT_FALSE(dialog.getWindow()->shown()) << c.name;
    }
}

TEST(InfoDialog, ShowInfoDialogReturnsOnceTheUserPressesEnter)
{
    startUi();
    // Atomic because the user thread may read it while this one sets it; gone is read only after
    // the join.
    std::atomic<bool> returned{false};
    bool gone = false;
    // The call below blocks this thread until the dialog closes, so the key press has to come from
    // another one.
    std::thread user([&] {
        const std::string id = waitForWindow("^Vantorel$", WINDOW_TIMEOUT_MS);
        if (id.empty()) return;
        waitForScreen(okButtonDrawn, WINDOW_TIMEOUT_MS);
        sendKey(id, "Return");
        gone = waitForWindowGone(id, WINDOW_TIMEOUT_MS);
        // Should Enter fail, close the window as a window manager would, so the test ends.
        if (!gone && !returned) requestWindowClose(id);
    });
    UI::showInfoDialog("Heading", "One", "Two", "", "");
    returned = true;
    user.join();
    EXPECT_TRUE(gone);
}
