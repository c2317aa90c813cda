#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vt { namespace test {

/// Starts the test process's own X server on the first call: Xvfb on a free
/// display, screen 1280x1024x24, no TCP. Sets DISPLAY for this process and the
/// programs it starts, and stops the server when the process exits. A process
/// started by a test that already owns one (death tests, test programs) uses
/// that server instead of starting another. Answers the display name (":N").
/// Throws Poco::Exception when Xvfb cannot be started.
std::string ensureDisplay();

/// One colour as the screen shows it.
struct Rgb
{
    std::uint8_t r;
    std::uint8_t g;
    std::uint8_t b;
};

/// A copy of the whole screen at one moment, as 8-bit red, green and blue.
class ScreenImage
{
public:
    ScreenImage(int width, int height, std::vector<Rgb> pixels);

    int width() const { return w; }
    int height() const { return h; }
    /// The colour at screen coordinates; throws Poco::RangeException outside the screen.
    Rgb pixel(int x, int y) const;

    /// Writes the image as a binary PPM file, for looking at a failed test. Throws Poco::Exception.
    void savePpm(const std::string& path) const;
    /// Writes the image as a PNG file, for looking at a failed test. Throws Poco::Exception.
    void savePng(const std::string& path) const;

private:
    int w;
    int h;
    std::vector<Rgb> data;
};

/// Takes a picture of the root window of DISPLAY through a connection of its
/// own, so any thread may call it. Throws Poco::Exception when the display
/// cannot be opened or read.
ScreenImage captureScreen();

} }
