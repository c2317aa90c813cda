#pragma once

#include "support/ScreenImage.h"

#include <functional>

namespace vt { namespace test {

/// What a wait for the screen saw last.
struct ScreenWait
{
    /// Whether the last picture satisfied the condition.
    bool met;
    ScreenImage image;
};

/// Takes pictures of the screen until one satisfies condition or timeoutMs
/// has passed. Throws Poco::Exception when the display cannot be read.
ScreenWait waitForScreen(const std::function<bool(const ScreenImage&)>& condition, int timeoutMs);

} }
