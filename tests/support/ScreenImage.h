#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vt { namespace test {

/// One colour as the screen shows it.
struct Rgb
{
    std::uint8_t r;
    std::uint8_t g;
    std::uint8_t b;
};

/// A picture of the screen, or of a part of it, at one moment, as 8-bit red,
/// green and blue.
class ScreenImage
{
public:
    ScreenImage(int width, int height, std::vector<Rgb> pixels);

    int width() const { return w; }
    int height() const { return h; }
    /// The colour at coordinates of the picture; throws Poco::RangeException outside it.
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

/// Takes a picture of the first shown top-level window of DISPLAY whose name
/// holds the given text, as the screen shows it. Answers nothing when no such
/// window is shown or none of it is on the screen. Throws Poco::Exception when
/// the display cannot be opened or read.
std::optional<ScreenImage> captureWindow(const std::string& name);

} }
