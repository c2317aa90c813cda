#pragma once

#include <atomic>
#include <string>

class Fl_Widget;
class Fl_Window;

namespace vt { namespace ui {

/// Base of the program's dialogs: an 800 x 600 black window with the
/// localised product name as title, shown centred and run modally. The
/// constructor leaves the window as the current group so that the derived
/// dialog adds its widgets and then ends the group.
class VtWindow
{
public:
    /// Size of every window of the program, in pixels.
    static constexpr int WIDTH = 800;
    static constexpr int HEIGHT = 600;

    /// Builds the window, hidden, with its black background, opening the X
    /// display first if no window has. Main thread, after UI::init; ends the
    /// process when no X display can be opened.
    VtWindow();
    /// Deletes the window and every widget in it.
    virtual ~VtWindow();

    VtWindow(const VtWindow&) = delete;
    VtWindow& operator=(const VtWindow&) = delete;

    /// Shows the window centred on the screen's work area and runs the event
    /// loop until the window is hidden, whoever hides it. Main thread only.
    virtual void showModal();

    /// Hides the window. Any thread: the hiding itself is done by the main
    /// thread's loop in showModal, which this call wakes. Takes no lock and
    /// never waits. Asked while the window is hidden, it ends the next
    /// showModal at once.
    virtual void close();

    /// Reaction to the window's own callback (the window manager's close
    /// control, Escape): hides the window.
    virtual void onWindowCallback(Fl_Widget* widget);

    /// The toolkit callback of the window; data is the VtWindow.
    static void windowCallback(Fl_Widget* widget, void* data);

    /// The toolkit window.
    Fl_Window* getWindow() const { return window; }

protected:
    /// Called by showModal's loop on the main thread, with the toolkit lock
    /// held, at every turn and once more after the loop: where a derived
    /// dialog applies what other threads have posted.
    virtual void onLoopTurn() {}

    Fl_Window* window = nullptr;
    std::string title;

private:
    /// Set by close on any thread, acted on (and cleared) by showModal's loop.
    std::atomic<bool> closeRequested{false};
};

} }
