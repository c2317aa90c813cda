/*
 * Tests the progress dialog with the toolkit's loop on the main thread and a worker that posts
 * progress, switches the bar's mode and closes the window. Results are read from the screen's
 * pixels as well as from the dialog, since a posted value matters only once the loop has applied
 * and drawn it. The worker therefore waits for the window, and often for a certain picture, before
 * its next step. Calls made while no dialog is shown have to return without the toolkit lock,
 * which the main thread then holds.
 */
#include "UiTestSupport.h"

#include "vtui/Fl_ProgressIndeterminate.h"
#include "vtui/ProgressDialog.h"

#include <FL/Fl.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Window.H>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <utility>

using namespace vt::test;
using vt::ui::ProgressDialog;

namespace {

/// Screen row through the middle of the progress bar.
const int BAR_ROW = WINDOW_TOP + 314 + 12;

/// Runs call on another thread while this (main) thread holds the toolkit
/// lock; answers whether it returned without waiting for that lock.
bool returnsWithoutTheLock(const std::function<void()>& call)
{
    // The async policy forces a real thread. A deferred call would run on this thread, which
    // already holds the lock, and prove nothing.
    std::future<void> done = std::async(std::launch::async, call);
    // A call that needs the lock cannot finish here, because this thread keeps it while waiting.
    // Five seconds leaves room for a slow machine.
    const bool atOnce = done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    // Should it wait for the lock after all, let it have it so the test ends.
    while (done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) Fl::wait(0.05);
    return atOnce;
}

/// Screen columns of the accent-coloured pixels in the bar's middle row.
std::vector<int> redColumnsOfBar(const ScreenImage& image)
{
    std::vector<int> columns;
    // The bar is 534 columns wide and starts 136 columns from the window's left edge. One row is
    // enough to measure how far it is filled.
    for (int x = WINDOW_LEFT + 136; x < WINDOW_LEFT + 136 + 534; ++x)
    {
        if (sameColour(ACCENT, image.pixel(x, BAR_ROW))) columns.push_back(x);
    }
    return columns;
}

/// Whether any of the bar is drawn in the accent colour.
bool barDrawn(const ScreenImage& image)
{
    return !redColumnsOfBar(image).empty();
}

}

TEST(ProgressDialog, ProgressReachesTheBarOnlyWhileShownAndWhenTheWholePercentChanges)
{
    startUi();
    ProgressDialog dialog(true, "Updating", "Line one", "Line two");
    vt::ui::Fl_ProgressIndeterminate* bar = dialog.getBar();

    // Nothing is shown yet, so this value has to be dropped. The dialog is then opened and closed
    // once, so that a value kept for later would reach the bar and be noticed.
    dialog.setProgress(50);
    EXPECT_TRUE(showModalWhile(dialog, [&] { dialog.close(); }));
    EXPECT_EQ(0, bar->value()) << "progress posted before the dialog was shown";

    // The worker posts; the main thread's loop applies what was posted.
    std::vector<int> red;
    EXPECT_TRUE(showModalWhile(dialog, [&] {
        if (waitForWindow("^Vantorel$", WINDOW_TIMEOUT_MS).empty()) return;
        dialog.setProgress(37);
        // Waiting until the bar is drawn makes sure that 37 has been applied before the next value
        // is posted.
        red = redColumnsOfBar(waitForScreen(barDrawn, WINDOW_TIMEOUT_MS).image);
        // 37.9 has the same whole percent as 37, so the bar has to stay at exactly 37.
        dialog.setProgress(37.9f);
        dialog.close();
    }));
    EXPECT_FALSE(red.empty()) << "37 percent was never drawn";
    EXPECT_FLOAT_EQ(37, bar->value()) << "a change of the fraction alone reached the bar";

    // The same dialog is shown again: a closed dialog must take progress once more, and 38 is a
    // new whole percent.
    EXPECT_TRUE(showModalWhile(dialog, [&] {
        if (waitForWindow("^Vantorel$", WINDOW_TIMEOUT_MS).empty()) return;
        dialog.setProgress(38);
        dialog.close();
    }));
    EXPECT_FLOAT_EQ(38, bar->value());
}

TEST(ProgressDialog, WorkerShowsPercentThenTheSweepingBlock)
{
    startUi();
    ProgressDialog dialog(false, "Updating", "Line one", "Critical");
    std::vector<int> half;
    std::vector<int> firstBlock;
    std::vector<int> laterBlock;
    const bool ended = showModalWhile(dialog, [&] {
        if (waitForWindow("^Vantorel$", WINDOW_TIMEOUT_MS).empty()) return;
        dialog.setProgress(50);
        half = redColumnsOfBar(waitForScreen(barDrawn, WINDOW_TIMEOUT_MS).image);

        dialog.setIndeterminate(true);
        // The fill gives way to a block a fifth of the bar wide, which then moves.
        const auto isBlock = [](const std::vector<int>& red) { return !red.empty() && red.size() <= 106; };
        const auto blockDrawn = [&](const ScreenImage& image) { return isBlock(redColumnsOfBar(image)); };
        firstBlock = redColumnsOfBar(waitForScreen(blockDrawn, WINDOW_TIMEOUT_MS).image);
        // A different first column proves movement; comparing widths would not, since the block
        // keeps its size.
        laterBlock = redColumnsOfBar(waitForScreen([&](const ScreenImage& image) {
            const auto red = redColumnsOfBar(image);
            return isBlock(red) && red.front() != firstBlock.front();
        }, WINDOW_TIMEOUT_MS).image);
        dialog.close();
    });
    EXPECT_TRUE(ended);
    EXPECT_FALSE(dialog.cancelled);

    // An empty list has no first or last column, so the test stops here if the bar was never
    // drawn.
    ASSERT_FALSE(half.empty());
    EXPECT_LE(half.front(), WINDOW_LEFT + 140);
    // Half of 534 is 267, so the fill should end that far from the bar's left edge, give or take 4
    // columns.
    EXPECT_NEAR(WINDOW_LEFT + 136 + 267, half.back(), 4);

    ASSERT_FALSE(firstBlock.empty());
    EXPECT_NEAR(106, firstBlock.size(), 4);
    ASSERT_FALSE(laterBlock.empty());
    EXPECT_NE(firstBlock.front(), laterBlock.front());
    EXPECT_NEAR(106, laterBlock.size(), 4);
}

namespace {

/// Counts the turns of the dialog's event loop.
class LoopCountingDialog: public ProgressDialog
{
public:
    using ProgressDialog::ProgressDialog;
    // Atomic because the worker reads it while the main thread's loop counts.
    std::atomic<int> turns{0};

protected:
    void onLoopTurn() override
    {
        ++turns;
        ProgressDialog::onLoopTurn();
    }
};

}

TEST(ProgressDialog, WhileTheBlockSweepsTheLoopTurnsOnlyForItsSteps)
{
    // The block moves every 50 ms; each move wakes the loop and redraws once
    // or twice. A loop that redraws the bar on every turn never sleeps.
    const auto step = std::chrono::milliseconds(50);
    startUi();
    LoopCountingDialog dialog(false, "Updating", "Line one", "Critical");
    int turns = 0;
    // Starts at zero and stays there if the worker leaves early, which the check for a moving
    // block then reports.
    std::chrono::steady_clock::duration watched{};
    const bool ended = showModalWhile(dialog, [&] {
        if (waitForWindow("^Vantorel$", WINDOW_TIMEOUT_MS).empty()) return;
        // A full bar is wider than 106 columns, so it cannot be mistaken for the block while the
        // switch is still to be drawn.
        dialog.setProgress(100);
        dialog.setIndeterminate(true);
        // Gives the block's first column, or -1 while the bar is empty or filled further than a
        // block.
        const auto blockAt = [](const ScreenImage& image) {
            const auto red = redColumnsOfBar(image);
            return !red.empty() && red.size() <= 106 ? red.front() : -1;
        };
        int last = blockAt(waitForScreen([&](const ScreenImage& image) { return blockAt(image) >= 0; }, WINDOW_TIMEOUT_MS).image);
        // Read only after the block has been seen, so that the turns spent on opening the window
        // and switching the mode are left out.
        const int before = dialog.turns;
        const auto start = std::chrono::steady_clock::now();
        for (int moves = 0; moves < 4; ++moves)
        {
            last = blockAt(waitForScreen([&](const ScreenImage& image) {
                const int at = blockAt(image);
                return at >= 0 && at != last;
            }, WINDOW_TIMEOUT_MS).image);
        }
        watched = std::chrono::steady_clock::now() - start;
        turns = dialog.turns - before;
        dialog.close();
    });
    EXPECT_TRUE(ended);
    // The division rounds down, hence the added step. If four moves take 230 ms, this gives 5
    // steps and allows 4 * 5 + 10 = 30 turns; a loop that never sleeps would go far beyond that.
    const auto steps = static_cast<int>(watched / step) + 1;
    EXPECT_GT(watched.count(), 0) << "the block never moved";
    EXPECT_LE(turns, 4 * steps + 10) << steps << " steps of the block";
}

TEST(ProgressDialog, EscapeDoesNotCloseItButTheCloseControlDoesWithoutCancelling)
{
    startUi();
    ProgressDialog dialog(true, "Updating", "Line one", "Line two");
    bool stayedAfterEscape = false;
    bool goneAfterCloseControl = false;
    const bool ended = showModalWhile(dialog, [&] {
        const std::string id = waitForWindow("^Vantorel$", WINDOW_TIMEOUT_MS);
        if (id.empty()) return;
        sendKey(id, "Escape");
        // The wait is expected to run out: a window still there after 500 ms has ignored the key.
        stayedAfterEscape = !waitForWindowGone(id, 500);
        requestWindowClose(id);
        goneAfterCloseControl = waitForWindowGone(id, WINDOW_TIMEOUT_MS);
    });
    EXPECT_TRUE(ended);
    EXPECT_TRUE(stayedAfterEscape);
    EXPECT_TRUE(goneAfterCloseControl);
    // Closing the window this way ends the dialog but must not look like a press of Cancel.
    EXPECT_FALSE(dialog.cancelled);
}

TEST(ProgressDialog, CancelEndsShowModalAndLaterWorkerCallsReturnAtOnce)
{
    startUi();
    ProgressDialog dialog(true, "Updating", "Line one", "Line two");
    const bool ended = showModalWhile(dialog, [&] {
        if (waitForWindow("^Vantorel$", WINDOW_TIMEOUT_MS).empty()) return;
        // The click would be lost if it came before the button is drawn, so a pixel near the
        // button's corner has to turn grey first.
        waitForScreen([](const ScreenImage& image) {
            return sameColour(GREY, image.pixel(WINDOW_LEFT + 555, WINDOW_TOP + 356));
        }, WINDOW_TIMEOUT_MS);
        clickAt(WINDOW_LEFT + 610, WINDOW_TOP + 368);
    });
    EXPECT_TRUE(ended);
    EXPECT_TRUE(dialog.cancelled);

    // The modal loop has ended, so nothing would apply a posted change, and a call that waited for
    // the lock would hang the worker.
    EXPECT_TRUE(returnsWithoutTheLock([&] { dialog.setProgress(60); }));
    EXPECT_TRUE(returnsWithoutTheLock([&] { dialog.setIndeterminate(true); }));
    EXPECT_TRUE(returnsWithoutTheLock([&] { dialog.close(); }));
    // The call above returned without switching the bar's mode.
    EXPECT_FALSE(dialog.getBar()->isIndeterminate());
}

TEST(ProgressDialog, WorkerCallsOnAHiddenDialogReturnAtOnce)
{
    startUi();
    ProgressDialog dialog(true, "Updating", "Line one", "Line two");
    // As after the window manager's close control: not cancelled, not shown.
    EXPECT_TRUE(returnsWithoutTheLock([&] { dialog.setProgress(60); }));
    EXPECT_TRUE(returnsWithoutTheLock([&] { dialog.setIndeterminate(true); }));
    EXPECT_TRUE(returnsWithoutTheLock([&] { dialog.close(); }));
    EXPECT_EQ(0, dialog.getBar()->value());
    EXPECT_FALSE(dialog.getBar()->isIndeterminate());
}

TEST(ProgressDialog, ShowsTheCancelButtonOnlyWhenCancellable)
{
    // Grey and other non-black pixels where the Cancel button would be.
    const auto buttonPixels = [](const ScreenImage& image) {
        std::pair<int, int> greyAndOther{0, 0};
        for (int y = WINDOW_TOP + 352; y <= WINDOW_TOP + 384; ++y)
        {
            for (int x = WINDOW_LEFT + 550; x < WINDOW_LEFT + 670; ++x)
            {
                const Rgb p = image.pixel(x, y);
                if (sameColour(GREY, p)) ++greyAndOther.first;
                else if (!sameColour(BLACK, p)) ++greyAndOther.second;
            }
        }
        return greyAndOther;
    };
    // Half the button's area, 1920 pixels. The label and the edges are not grey, so the whole area
    // cannot be asked for.
    const int mostOfTheButton = 120 * 32 / 2;

    startUi();
    for (const bool cancellable : {true, false})
    {
        ProgressDialog dialog(cancellable, "Updating", "Line one", "Line two");
        EXPECT_EQ(cancellable, dialog.getCancelButton() != nullptr);
        std::optional<ScreenImage> screen;
        const bool ended = showModalWhile(dialog, [&] {
            const std::string id = waitForWindow("^Vantorel$", WINDOW_TIMEOUT_MS);
            if (id.empty()) return;
            // Once the bar shows, wait for the button; without one, for the
            // place where it would be to look the same twice in a row.
            waitForScreen([](const ScreenImage& image) {
                return !sameColour(BLACK, image.pixel(WINDOW_LEFT + 400, BAR_ROW));
            }, WINDOW_TIMEOUT_MS);
            // Empty at first, so the screen cannot count as settled before two pictures have been
            // compared.
            std::optional<std::pair<int, int>> previous;
            screen = waitForScreen([&](const ScreenImage& image) {
                const auto pixels = buttonPixels(image);
                if (cancellable) return pixels.first > mostOfTheButton;
                const bool settled = previous && *previous == pixels;
                previous = pixels;
                return settled;
            }, WINDOW_TIMEOUT_MS).image;
            dialog.close();
            // The next dialog must not find this one's pixels on the screen.
            waitForWindowGone(id, WINDOW_TIMEOUT_MS);
        });
        EXPECT_TRUE(ended);
        // The worker leaves this empty if the window never appeared, and the next line needs a
        // picture.
        ASSERT_TRUE(screen);
        const auto [grey, other] = buttonPixels(*screen);
        if (cancellable)
        {
            EXPECT_GT(grey, mostOfTheButton) << "the grey Cancel button";
        }
        else
        {
            EXPECT_EQ(0, grey + other) << "no button at all";
        }
    }
}
