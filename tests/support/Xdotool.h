#pragma once

#include <optional>
#include <string>

namespace vt { namespace test {

/// Where a window lies on the screen, in screen pixels.
struct WindowGeometry
{
    int x;
    int y;
    int width;
    int height;
};

/// Waits up to timeoutMs for a shown window whose title matches title (an
/// xdotool regular expression). Answers its window id, or an empty text.
std::string waitForWindow(const std::string& title, int timeoutMs);

/// Whether the window with this id is still shown.
bool windowExists(const std::string& windowId);

/// Waits up to timeoutMs until the window with this id is no longer shown;
/// answers whether it went.
bool waitForWindowGone(const std::string& windowId, int timeoutMs);

/// Sends one key, by its X key name ("Return", "Escape"), to the window.
void sendKey(const std::string& windowId, const std::string& key);

/// The window's place and size on the screen, or nothing when it is gone.
std::optional<WindowGeometry> geometry(const std::string& windowId);

/// Moves the pointer to screen coordinates and clicks the left button there.
void clickAt(int x, int y);

} }
