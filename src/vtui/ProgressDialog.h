#pragma once

#include "vtui/VtWindow.h"

#include <atomic>
#include <string>

class Fl_Box;
class Fl_Button;

namespace vt { namespace ui {

class Fl_ProgressIndeterminate;

/// Shows the progress of an update: a heading, two text lines, the progress
/// bar and, when the update may be skipped, a Cancel button. Built and shown
/// on the main thread; the worker reports through setProgress,
/// setIndeterminate and close. These only post the new state and wake the
/// event loop, which applies it on the main thread: the worker never reads or
/// changes a widget and never takes the toolkit lock, so it can never wait
/// for the main thread. Escape does not close it.
class ProgressDialog : public VtWindow
{
public:
    /// Builds the dialog, hidden; with a Cancel button when cancellable. Main thread.
    ProgressDialog(bool cancellable, const std::string& heading, const std::string& line1, const std::string& line2);

    /// Clears cancelled, shows the window centred and runs the event loop
    /// until the window is hidden, applying the posted progress as it comes.
    /// Main thread only.
    void showModal() override;

    /// Posts percent for the bar. Any thread; does nothing when cancelled,
    /// outside showModal, or when the whole percentage is unchanged. Never
    /// waits, never throws.
    void setProgress(float percent);

    /// Posts the switch of the bar's sweeping block on or off. Any thread;
    /// does nothing when cancelled or outside showModal. Never waits, never throws.
    void setIndeterminate(bool on);

    /// Hides the window unless the user has cancelled. Any thread.
    void close() override;

    /// Escape is ignored; the window manager's close control hides the window
    /// without setting cancelled.
    void onWindowCallback(Fl_Widget* widget) override;

    /// The OK button's callback; data is the dialog. Hides the window.
    static void okCallback(Fl_Widget* widget, void* data);
    /// The Cancel button's callback; data is the dialog. Sets cancelled and hides the window.
    static void cancelCallback(Fl_Widget* widget, void* data);

    /// The progress bar.
    Fl_ProgressIndeterminate* getBar() const { return bar; }
    /// The Cancel button, or null when the dialog is not cancellable.
    Fl_Button* getCancelButton() const { return cancelButton; }

    /// The user pressed Cancel during the last showModal. Read it after
    /// showModal has returned.
    std::atomic<bool> cancelled{false};

protected:
    /// Applies the posted percentage and animation switch to the bar.
    void onLoopTurn() override;

private:
    // Written by the worker, applied by the main thread's loop.
    std::atomic<bool> inModalLoop{false};
    std::atomic<float> postedPercent{0};
    std::atomic<bool> postedIndeterminate{false};
    std::atomic<bool> indeterminateChanged{false};
    /// The percentage last given to the bar, main thread only: the sweeping
    /// bar resets its own value as it draws, so it cannot be compared with.
    float shownPercent = 0;

    // The widgets' labels point at these texts.
    std::string heading;
    std::string line1;
    std::string line2;
    std::string okText;
    std::string cancelText;

    // Owned by the window.
    Fl_Box* headingBox = nullptr;
    Fl_Box* line1Box = nullptr;
    Fl_Box* line2Box = nullptr;
    Fl_ProgressIndeterminate* bar = nullptr;
    Fl_Button* okButton = nullptr;
    Fl_Button* cancelButton = nullptr;
};

} }
