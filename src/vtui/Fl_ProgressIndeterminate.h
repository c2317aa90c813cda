#pragma once

#include "vtui/Rectangle.h"

#include <Poco/Mutex.h>
#include <Poco/SharedPtr.h>
#include <Poco/Timer.h>

#include <FL/Fl_Progress.H>

#include <atomic>
#include <cstdint>
#include <optional>

namespace vt { namespace ui {

/// A progress bar that shows a percentage as Fl_Progress does, or, switched
/// to indeterminate, a block a fifth of its width sweeping right and back,
/// one step every 50 ms. Indeterminate frames are composed offscreen and
/// copied in one piece, so the bar does not flicker.
///
/// Threads: construction, destruction and drawing belong to the main thread;
/// setIndeterminate is called with the toolkit lock held; the steps run on a
/// timer thread and never wait for the toolkit lock.
class Fl_ProgressIndeterminate : public Fl_Progress
{
public:
    /// As Fl_Progress. Opens the X display if it is not open yet: the
    /// offscreen surface is created here.
    Fl_ProgressIndeterminate(int x, int y, int w, int h, const char* label = nullptr);
    /// Stops the animation first, waiting for a step under way.
    ~Fl_ProgressIndeterminate() override;

    /// Switches the sweeping block on or off. A switch-on while it runs lets
    /// it run on; the position is kept across switches. Call with the toolkit
    /// lock held. Throws Poco::Exception when no timer thread can be had.
    void setIndeterminate(bool on);

    /// The timer's callback: one step, to the next position or back to 0.
    void onTimer(Poco::Timer& timer);

    /// Moves the block to position p (0 to 79) and asks the main loop to
    /// redraw the bar. Any thread; never waits for the toolkit lock.
    void setPosition(int p);

    /// Places r (a new rectangle when null) for the current position, or
    /// answers null for a bar of negative width.
    Poco::SharedPtr<Rectangle> computeBlock(Poco::SharedPtr<Rectangle> r);

    /// The current position.
    int getPosition() const;
    /// A copy of the block as it will be drawn; nothing before the first step.
    std::optional<Rectangle> getBlock() const;
    /// Whether the sweeping block is on.
    bool isIndeterminate() const { return indeterminate; }

protected:
    void draw() override;

private:
    /// Hands a redraw to the main loop; at most one waits there per bar.
    void requestRedraw();
    /// Runs on the main loop: redraws the bar with this id if it still exists.
    static void redrawIfAlive(void* barId);

    bool indeterminate = false;
    Poco::SharedPtr<Poco::Timer> timer;
    int position = 0;
    Poco::SharedPtr<Rectangle> block;
    Poco::SharedPtr<Rectangle> nextBlock;
    const int steps = 80;
    int rightLimit;
    int blockWidth;
    float stepSize;
    /// The toolkit's Fl_Offscreen (an X pixmap), named here without pulling in Xlib.
    unsigned long offscreen = 0;

    /// Guards position and the two rectangles between the timer thread and
    /// the main thread, so a frame never shows a half-moved block.
    mutable Poco::FastMutex blockMutex;
    /// Names this bar in the main loop's queue, where a pointer could outlive it.
    std::uintptr_t id;
    std::atomic<bool> redrawPending{false};
};

} }
