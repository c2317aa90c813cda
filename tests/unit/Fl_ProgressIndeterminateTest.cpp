#include "UiTestSupport.h"

#include "vtui/Fl_ProgressIndeterminate.h"

#include <FL/Fl.H>
#include <FL/Fl_Group.H>

#include <gtest/gtest.h>

using vt::ui::Fl_ProgressIndeterminate;

namespace {

/// Waits up to timeoutMs for the bar to leave position from; answers whether it did.
bool movesFrom(const Fl_ProgressIndeterminate& bar, int from, int timeoutMs = 5000)
{
    return vt::test::waitUntil([&] { return bar.getPosition() != from; }, timeoutMs, 10);
}

}

TEST(Fl_ProgressIndeterminate, BlockSweepsRightAndBackAcrossTheDialogsBar)
{
    vt::test::startUi();
    Fl_Group::current(nullptr);
    Fl_ProgressIndeterminate bar(136, 314, 534, 24);
    // A new bar has no block, although position 0 has one once it is set, as the last case shows.
    EXPECT_FALSE(bar.getBlock());

    // 10 steps of 10.7 lie just below 107 pixels; the turn is at x 564 = 136 + 534 - 106.
    const struct
    {
        int position;
        int x;
    } cases[] = {{1, 146}, {10, 242}, {39, 553}, {40, 564}, {41, 554}, {79, 147}, {0, 136}};
    // The expected values cut the offset to whole pixels before using it. Position 39 gives 39 x
    // 10.7 = 417.3, so x is 136 + 417 = 553. Position 41 is one step past the turn, so x is 564 -
    // 10 = 554, and 79 gives 564 - 417 = 147.
    for (const auto& c : cases)
    {
        bar.setPosition(c.position);
        EXPECT_EQ(c.position, bar.getPosition());
        const auto block = bar.getBlock();
        ASSERT_TRUE(block) << c.position;
        EXPECT_EQ(c.x, block->x) << c.position;
        EXPECT_EQ(314, block->y) << c.position;
        EXPECT_EQ(106, block->w) << c.position;
        EXPECT_EQ(24, block->h) << c.position;
    }
}

TEST(Fl_ProgressIndeterminate, StepAfterTheLastPositionGoesBackToTheStart)
{
    vt::test::startUi();
    Fl_Group::current(nullptr);
    Fl_ProgressIndeterminate bar(136, 314, 534, 24);
    // This timer is never started; it only fills the parameter, so the steps happen exactly when
    // the test asks for them.
    Poco::Timer unused;
    bar.setPosition(78);
    bar.onTimer(unused);
    EXPECT_EQ(79, bar.getPosition());
    bar.onTimer(unused);
    EXPECT_EQ(0, bar.getPosition());
    EXPECT_EQ(136, bar.getBlock()->x);
}

TEST(Fl_ProgressIndeterminate, NarrowBarsHaveAnEmptyOrNoBlock)
{
    vt::test::startUi();
    Fl_Group::current(nullptr);

    // Zero width leaves no distance to travel, so the block stays at the left edge.
    Fl_ProgressIndeterminate zeroWide(20, 30, 0, 24);
    zeroWide.setPosition(5);
    const auto block = zeroWide.getBlock();
    ASSERT_TRUE(block);
    EXPECT_EQ(0, block->w);
    EXPECT_EQ(20, block->x);

    // A negative width gives a negative block width: there is no block to draw.
    Fl_ProgressIndeterminate negative(20, 30, -10, 24);
    negative.setPosition(5);
    EXPECT_EQ(5, negative.getPosition());
    EXPECT_FALSE(negative.getBlock());
}

TEST(Fl_ProgressIndeterminate, TimerStepsUntilSwitchedOffAndResumesWhereItStopped)
{
    vt::test::startUi();
    Fl_Group::current(nullptr);
    Fl_ProgressIndeterminate bar(136, 314, 534, 24);

    bar.setIndeterminate(true);
    EXPECT_TRUE(bar.isIndeterminate());
    EXPECT_TRUE(movesFrom(bar, 0));
    // A second switch-on lets the running animation go on.
    EXPECT_NO_THROW(bar.setIndeterminate(true));
    const int running = bar.getPosition();
    EXPECT_TRUE(movesFrom(bar, running));

    bar.setIndeterminate(false);
    EXPECT_FALSE(bar.isIndeterminate());
    const int stopped = bar.getPosition();
    // This wait must run out in full for the test to pass, hence the short limit.
    EXPECT_FALSE(movesFrom(bar, stopped, 300));

    bar.setIndeterminate(true);
    EXPECT_TRUE(movesFrom(bar, stopped));
    const int resumed = bar.getPosition();
    EXPECT_TRUE(movesFrom(bar, resumed)) << "the timer keeps stepping after a restart";
    bar.setIndeterminate(false);
}

TEST(Fl_ProgressIndeterminate, DestroyingARunningBarStopsItsStepsFirst)
{
    vt::test::startUi();
    Fl_Group::current(nullptr);
    // Whether a step is under way at destruction depends on timing, so several rounds raise the
    // chance of meeting one.
    for (int i = 0; i < 3; ++i)
    {
        auto bar = std::make_unique<Fl_ProgressIndeterminate>(136, 314, 534, 24);
        bar->setIndeterminate(true);
        ASSERT_TRUE(movesFrom(*bar, 0));
        bar.reset();
        // Redraws the steps handed to the main loop find their bar gone.
        Fl::wait(0.1);
    }
}
