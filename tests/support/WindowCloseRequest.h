#pragma once

#include <string>

namespace vt { namespace test {

/// Asks the window to close the way a window manager's close control does:
/// a WM_DELETE_WINDOW message of the WM_PROTOCOLS kind. There is no window
/// manager on the test's X server, so the test plays its part.
/// Throws Poco::Exception when the display cannot be opened.
void requestWindowClose(const std::string& windowId);

} }
