// The dialog that shows an update's progress.
#include "vtui/ProgressDialog.h"

#include "vtui/Colours.h"
#include "vtui/Fl_ProgressIndeterminate.h"
#include "vtui/UI.h"
#include "vtutil/CurrentLocale.h"
#include "vtutil/Logging.h"

#include <Poco/Exception.h>

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Window.H>

namespace vt { namespace ui {

ProgressDialog::ProgressDialog(bool cancellable, const std::string& heading, const std::string& line1,
                               const std::string& line2)
    : heading(heading), line1(line1), line2(line2),
      okText(util::CurrentLocale::getText("OK", "OK")),
      cancelText(util::CurrentLocale::getText("CANCEL", "Cancel"))
{
    headingBox = UI::createHeading(40, 200, 720, 40, this->heading);
    line1Box = UI::createText(40, 245, 720, 40, this->line1);
    line2Box = UI::createText(40, 271, 720, 40, this->line2);

    bar = new Fl_ProgressIndeterminate(136, 314, 534, 24);
    bar->minimum(0);
    bar->maximum(100);
    bar->selection_color(ACCENT_COLOUR);

    // OK and Cancel share one rectangle, whose right edge (550 + 120 = 670) lines up with the
    // bar's (136 + 534). While hidden, OK neither draws nor reacts to Enter.
    okButton = UI::createPrimaryButton(550, 352, 120, 32, okText);
    okButton->callback(&ProgressDialog::okCallback, this);
    okButton->shortcut(FL_Enter);
    okButton->hide();

    if (cancellable)
    {
        cancelButton = UI::createSecondaryButton(550, 352, 120, 32, cancelText);
        cancelButton->callback(&ProgressDialog::cancelCallback, this);
    }
    window->end();
}

void ProgressDialog::showModal()
{
    // Cleared before inModalLoop opens the gate, so a report let through is not dropped because of
    // an earlier Cancel.
    cancelled = false;
    inModalLoop = true;
    VtWindow::showModal();
    inModalLoop = false;
}

// Fractions alone wake nobody: after 41.2, a post of 41.9 still truncates to 41 and is dropped,
// while 42.0 goes through.
void ProgressDialog::setProgress(float percent)
{
    if (cancelled || !inModalLoop) return;
    // Only the worker posts, so reading and then storing cannot lose a value.
    if (static_cast<int>(percent) == static_cast<int>(postedPercent.load())) return;
    postedPercent = percent;
    Fl::awake(static_cast<void*>(nullptr));
}

void ProgressDialog::setIndeterminate(bool on)
{
    if (cancelled || !inModalLoop) return;
    postedIndeterminate = on;
    // Set after the value, so a loop turn that sees the flag also finds the new state. Two quick
    // switches merge into the last one.
    indeterminateChanged = true;
    Fl::awake(static_cast<void*>(nullptr));
}

void ProgressDialog::onLoopTurn()
{
    // One read serves the comparison, the record and the bar, even if the worker posts meanwhile.
    const float percent = postedPercent;
    if (percent != shownPercent)
    {
        shownPercent = percent;
        bar->value(percent);
    }
    // Testing and clearing in one step keeps a switch posted during the work below for the next
    // turn.
    if (!indeterminateChanged.exchange(false)) return;
    try
    {
        bar->setIndeterminate(postedIndeterminate);
        // The sweep left the bar's own value at 0.
        if (!postedIndeterminate) bar->value(shownPercent);
    }
    catch (const Poco::Exception& e)
    {
        // The flag is already cleared, so a failed start is not retried; the bar goes on showing
        // percentages.
        poco_warning_f1(util::getLogger(), "Cannot animate the progress bar: %s", e.displayText());
    }
}

void ProgressDialog::close()
{
    // After Cancel the window is already hidden.
    if (cancelled) return;
    VtWindow::close();
}

void ProgressDialog::onWindowCallback(Fl_Widget* widget)
{
    // Both tests are needed: event_key keeps the last key pressed, so alone it could swallow a
    // click on the close control after Escape.
    if (Fl::event() == FL_SHORTCUT && Fl::event_key() == FL_Escape) return;
    VtWindow::onWindowCallback(widget);
}

void ProgressDialog::okCallback(Fl_Widget* /*widget*/, void* data)
{
    static_cast<ProgressDialog*>(data)->window->hide();
}

void ProgressDialog::cancelCallback(Fl_Widget* /*widget*/, void* data)
{
    ProgressDialog* dialog = static_cast<ProgressDialog*>(data);
    // Set before hiding, so the worker's later reports and its close are already ignored when the
    // window goes.
    dialog->cancelled = true;
    dialog->window->hide();
}

} }
