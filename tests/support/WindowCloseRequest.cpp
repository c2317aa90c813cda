/*
 * Opens its own connection to the display that DISPLAY names, sends the window one client message
 * and disconnects, keeping nothing between calls.
 */
#include "support/WindowCloseRequest.h"

#include <Poco/Exception.h>
#include <Poco/NumberParser.h>

#include <X11/Xlib.h>

namespace vt { namespace test {

void requestWindowClose(const std::string& windowId)
{
    Display* display = XOpenDisplay(nullptr);
    if (!display) throw Poco::IOException("Cannot open the display");
    const Window window = static_cast<Window>(Poco::NumberParser::parseUnsigned64(windowId));

    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    // The message data is a list of 32-bit items, which Xlib takes as longs in data.l.
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server delivers the message to the client that created the
    // window.
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
    XCloseDisplay(display);
}

} }
