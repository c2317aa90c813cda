// The window every dialog of the program is built on.
#include "vtui/VtWindow.h"

#include "vtui/UI.h"
#include "vtutil/CurrentLocale.h"

#include <FL/Fl.H>
#include <FL/Fl_Window.H>

namespace vt { namespace ui {

VtWindow::VtWindow()
{
    UI::loadBackgroundPicture();
    title = util::CurrentLocale::getText("VANTOREL", "Vantorel");
    window = new Fl_Window(WIDTH, HEIGHT, title.c_str());
    // First child: everything added later is drawn over it.
    UI::createBackground();
    window->callback(&VtWindow::windowCallback, this);
}

VtWindow::~VtWindow()
{
    delete window;
}

void VtWindow::showModal()
{
    // Fl::w and Fl::h give the work area's size; its origin is not added.
    window->resize((Fl::w() - window->w()) / 2, (Fl::h() - window->h()) / 2, window->w(), window->h());
    window->show();
    while (window->shown())
    {
        onLoopTurn();
        // Showing and hiding belong to the main thread, so a close asked for
        // by another thread is carried out here, also one asked for before
        // the window was shown: a worker may finish before its dialog shows.
        if (closeRequested.exchange(false))
        {
            window->hide();
            break;
        }
        Fl::wait();
    }
    onLoopTurn();
    // Send the hiding to the X server now: the caller may keep the main
    // thread busy for a while, and the window must not stay on the screen.
    Fl::flush();
}

void VtWindow::close()
{
    closeRequested = true;
    Fl::awake(static_cast<void*>(nullptr));
}

void VtWindow::onWindowCallback(Fl_Widget* /*widget*/)
{
    Fl_Window::default_callback(window, this);
}

void VtWindow::windowCallback(Fl_Widget* widget, void* data)
{
    static_cast<VtWindow*>(data)->onWindowCallback(widget);
}

} }
