// A progress bar that can also sweep while the length is unknown.
#include "vtui/Fl_ProgressIndeterminate.h"

#include <FL/Fl.H>
#include <FL/fl_draw.H>
#include <FL/x.H>

#include <cmath>
#include <map>
#include <type_traits>

namespace vt { namespace ui {

static_assert(std::is_same<Fl_Offscreen, unsigned long>::value, "the offscreen surface is an X pixmap");

namespace {

const long STEP_MS = 50;

/// The bars that exist, by id. Bars are made and destroyed on the main thread,
/// and the redraws handed to the main loop look them up there, so a redraw
/// that arrives after its bar has gone finds nothing.
std::map<std::uintptr_t, Fl_ProgressIndeterminate*>& liveBars()
{
    static std::map<std::uintptr_t, Fl_ProgressIndeterminate*> bars;
    return bars;
}

std::uintptr_t newBarId()
{
    static std::uintptr_t lastId = 0;
    return ++lastId;
}

}

Fl_ProgressIndeterminate::Fl_ProgressIndeterminate(int x, int y, int w, int h, const char* label)
    : Fl_Progress(x, y, w, h, label),
      blockWidth(static_cast<int>(static_cast<float>(w) * 0.2f)),
      id(newBarId())
{
    rightLimit = x + w - blockWidth;
    stepSize = static_cast<float>((w - blockWidth) * 2) / static_cast<float>(steps);
    // Frames are drawn at the bar's window coordinates, so the surface
    // reaches from the window's origin to the bar's lower right corner.
    fl_open_display();
    if (x + w > 0 && y + h > 0) offscreen = fl_create_offscreen(x + w, y + h);
    liveBars()[id] = this;
}

Fl_ProgressIndeterminate::~Fl_ProgressIndeterminate()
{
    if (!timer.isNull()) timer->stop();
    liveBars().erase(id);
    if (offscreen) fl_delete_offscreen(offscreen);
}

void Fl_ProgressIndeterminate::setIndeterminate(bool on)
{
    if (on)
    {
        // A running Poco::Timer refuses a second start; the animation just goes on.
        if (indeterminate) return;
        if (timer.isNull()) timer = new Poco::Timer(STEP_MS, STEP_MS);
        // Poco::Timer::stop clears the periodic interval; without this a
        // restarted animation would take a single step.
        timer->setPeriodicInterval(STEP_MS);
        timer->start(Poco::TimerCallback<Fl_ProgressIndeterminate>(*this, &Fl_ProgressIndeterminate::onTimer));
        indeterminate = true;
    }
    else
    {
        indeterminate = false;
        if (!timer.isNull()) timer->stop();
    }
}

void Fl_ProgressIndeterminate::onTimer(Poco::Timer& /*timer*/)
{
    const int current = getPosition();
    setPosition(current + 1 < steps ? current + 1 : 0);
}

void Fl_ProgressIndeterminate::setPosition(int p)
{
    {
        Poco::FastMutex::ScopedLock lock(blockMutex);
        if (p == position) return;
        block = computeBlock(block);
        position = p;
        if (block.isNull()) return;
        nextBlock = computeBlock(nextBlock);
        block->assign(*nextBlock);
    }
    requestRedraw();
}

Poco::SharedPtr<Rectangle> Fl_ProgressIndeterminate::computeBlock(Poco::SharedPtr<Rectangle> r)
{
    const int half = steps / 2;
    if (half <= 0) return nullptr;
    if (r.isNull()) r = new Rectangle;
    r->w = blockWidth;
    if (blockWidth < 0) return nullptr;
    r->y = y();
    r->h = h();
    // A float times an int below 2^24 is exact in double precision.
    if (position < half)
    {
        r->x = x() + static_cast<int>(std::trunc(position * static_cast<double>(stepSize)));
    }
    else
    {
        r->x = rightLimit - static_cast<int>(std::trunc(static_cast<double>(stepSize) * (position - half)));
    }
    return r;
}

int Fl_ProgressIndeterminate::getPosition() const
{
    Poco::FastMutex::ScopedLock lock(blockMutex);
    return position;
}

std::optional<Rectangle> Fl_ProgressIndeterminate::getBlock() const
{
    Poco::FastMutex::ScopedLock lock(blockMutex);
    if (block.isNull()) return std::nullopt;
    Rectangle copy;
    copy.assign(*block);
    return copy;
}

void Fl_ProgressIndeterminate::draw()
{
    if (!indeterminate || !offscreen)
    {
        Fl_Progress::draw();
        return;
    }
    value(0);
    const std::optional<Rectangle> shownBlock = getBlock();

    fl_begin_offscreen(offscreen);
    Fl_Progress::draw();
    if (shownBlock)
    {
        // The block is the part of a fully coloured bar that its rectangle lets through.
        fl_push_clip(shownBlock->x, shownBlock->y, shownBlock->w, shownBlock->h);
        draw_box(box(), x(), y(), w(), h(), selection_color());
        fl_pop_clip();
    }
    fl_end_offscreen();
    fl_copy_offscreen(x(), y(), w(), h(), offscreen, x(), y());
}

void Fl_ProgressIndeterminate::requestRedraw()
{
    if (redrawPending.exchange(true)) return;
    // The queue of the main loop is finite; a full queue drops this frame.
    if (Fl::awake(&Fl_ProgressIndeterminate::redrawIfAlive, reinterpret_cast<void*>(id)) != 0)
    {
        redrawPending = false;
    }
}

void Fl_ProgressIndeterminate::redrawIfAlive(void* barId)
{
    const auto found = liveBars().find(reinterpret_cast<std::uintptr_t>(barId));
    if (found == liveBars().end()) return;
    found->second->redrawPending = false;
    found->second->redraw();
}

} }
