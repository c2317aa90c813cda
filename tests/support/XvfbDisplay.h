#pragma once

#include "support/ScreenImage.h"

#include <string>

namespace vt { namespace test {

/// Starts the test process's own X server on the first call: Xvfb on a free
/// display, screen 1280x1024x24, no TCP. Sets DISPLAY for this process and the
/// programs it starts, and stops the server when the process exits. A process
/// started by a test that already owns one (death tests, test programs) uses
/// that server instead of starting another. Answers the display name (":N").
/// Throws Poco::Exception when Xvfb cannot be started.
std::string ensureDisplay();

} }
