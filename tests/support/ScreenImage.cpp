/*
 * Reads pixels from the X root window into a row-major array of 8-bit colours and writes such
 * arrays out as PPM or PNG. Both capture functions open their own display connection, work out a
 * rectangle in root coordinates and hand it to readRoot, which converts each pixel through the
 * image's colour masks. A window is read from the root as well, so whatever covers it appears in
 * the picture. The PNG writer builds its chunks by hand and uses Poco for the compression and the
 * checksums.
 */
#include "support/ScreenImage.h"

#include <Poco/Checksum.h>
#include <Poco/DeflatingStream.h>
#include <Poco/Environment.h>
#include <Poco/Exception.h>
#include <Poco/FileStream.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <sstream>

namespace vt { namespace test {

namespace {

/// Scales the bits of one colour channel of an X pixel to 0..255.
std::uint8_t channel(unsigned long pixel, unsigned long mask)
{
    // A mask without bits would keep the loop below from finding a set bit.
    if (mask == 0) return 0;
    int shift = 0;
    while (((mask >> shift) & 1u) == 0) ++shift;
    // With mask 0xF800 the shift is 11 and the maximum 31, so a channel value of 31 gives 255 and
    // 16 gives 16 * 255 / 31 = 131, rounded down.
    const unsigned long maximum = mask >> shift;
    return static_cast<std::uint8_t>(((pixel & mask) >> shift) * 255u / maximum);
}

// PNG stores its integers with the most significant byte first, whatever the byte order of the
// machine.
void writeBigEndian(std::string& out, std::uint32_t value)
{
    out += static_cast<char>((value >> 24) & 0xFF);
    out += static_cast<char>((value >> 16) & 0xFF);
    out += static_cast<char>((value >> 8) & 0xFF);
    out += static_cast<char>(value & 0xFF);
}

void writeChunk(std::ostream& out, const std::string& type, const std::string& data)
{
    std::string chunk;
    // The length counts the data alone, while the checksum below covers the type and the data but
    // not the length.
    writeBigEndian(chunk, static_cast<std::uint32_t>(data.size()));
    chunk += type + data;
    Poco::Checksum crc(Poco::Checksum::TYPE_CRC32);
    crc.update(type + data);
    writeBigEndian(chunk, crc.checksum());
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
}

}

ScreenImage::ScreenImage(int width, int height, std::vector<Rgb> pixels)
    : w(width), h(height), data(std::move(pixels))
{
}

Rgb ScreenImage::pixel(int x, int y) const
{
    // Each coordinate is checked by itself: x == w would otherwise land on the first pixel of the
    // next row without leaving the array.
    if (x < 0 || y < 0 || x >= w || y >= h)
    {
        throw Poco::RangeException("pixel outside the picture", std::to_string(x) + "," + std::to_string(y));
    }
    return data[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)];
}

void ScreenImage::savePpm(const std::string& path) const
{
    Poco::FileOutputStream out(path, std::ios::binary | std::ios::trunc);
    out << "P6\n" << w << " " << h << "\n255\n";
    for (const Rgb& p : data) out << static_cast<char>(p.r) << static_cast<char>(p.g) << static_cast<char>(p.b);
    out.close();
}

void ScreenImage::savePng(const std::string& path) const
{
    std::string header;
    writeBigEndian(header, static_cast<std::uint32_t>(w));
    writeBigEndian(header, static_cast<std::uint32_t>(h));
    // The explicit length keeps the zero bytes, at which a plain C string would end.
    header += std::string("\x08\x02\x00\x00\x00", 5); // 8-bit RGB, no interlace

    std::ostringstream compressed;
    {
        Poco::DeflatingOutputStream deflate(compressed, Poco::DeflatingStreamBuf::STREAM_ZLIB);
        for (int y = 0; y < h; ++y)
        {
            deflate.put(0); // filter: none
            for (int x = 0; x < w; ++x)
            {
                const Rgb& p = data[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)];
                deflate.put(static_cast<char>(p.r)).put(static_cast<char>(p.g)).put(static_cast<char>(p.b));
            }
        }
        // Closing writes the end of the zlib stream; the compressed text is complete only after
        // this.
        deflate.close();
    }

    Poco::FileOutputStream out(path, std::ios::binary | std::ios::trunc);
    out.write("\x89PNG\r\n\x1a\n", 8);
    writeChunk(out, "IHDR", header);
    writeChunk(out, "IDAT", compressed.str());
    writeChunk(out, "IEND", "");
    out.close();
}

namespace {

/// An open connection to DISPLAY, closed when it goes.
class DisplayConnection
{
public:
    DisplayConnection() : display(XOpenDisplay(nullptr))
    {
        // Throwing here means the destructor does not run, so XCloseDisplay is not given a null
        // display.
        if (!display) throw Poco::IOException("cannot open the X display", Poco::Environment::get("DISPLAY", ""));
    }
    ~DisplayConnection() { XCloseDisplay(display); }
    DisplayConnection(const DisplayConnection&) = delete;
    DisplayConnection& operator=(const DisplayConnection&) = delete;

    Display* const display;
};

/// The screen's pixels in a rectangle given in root window coordinates.
ScreenImage readRoot(Display* display, int x, int y, int width, int height)
{
    // The rectangle must lie wholly inside the root window, or X reports a BadMatch error.
    // captureScreen passes the root's own size and captureWindow clips first.
    XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, static_cast<unsigned>(width),
                              static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (!image) throw Poco::IOException("cannot read the screen");
    std::vector<Rgb> pixels;
    pixels.reserve(static_cast<size_t>(width) * static_cast<size_t>(height));
    for (int row = 0; row < height; ++row)
    {
        for (int column = 0; column < width; ++column)
        {
            const unsigned long p = XGetPixel(image, column, row);
            pixels.push_back(Rgb{channel(p, image->red_mask), channel(p, image->green_mask),
                                 channel(p, image->blue_mask)});
        }
    }
    // This frees the pixel data together with the XImage structure.
    XDestroyImage(image);
    return ScreenImage(width, height, std::move(pixels));
}

/// Whether a top-level window is shown and its name holds the text.
bool shownWithName(Display* display, Window window, const std::string& name)
{
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, window, &attributes) || attributes.map_state != IsViewable) return false;
    XTextProperty property;
    if (!XGetWMName(display, window, &property) || !property.value) return false;
    const std::string windowName(reinterpret_cast<const char*>(property.value), property.nitems);
    XFree(property.value);
    // The match is case-sensitive and may be anywhere in the name; an empty text matches any shown
    // window that has a name.
    return windowName.find(name) != std::string::npos;
}

}

ScreenImage captureScreen()
{
    DisplayConnection connection;
    XWindowAttributes attributes;
    XGetWindowAttributes(connection.display, DefaultRootWindow(connection.display), &attributes);
    return readRoot(connection.display, 0, 0, attributes.width, attributes.height);
}

std::optional<ScreenImage> captureWindow(const std::string& name)
{
    DisplayConnection connection;
    Display* display = connection.display;
    const Window root = DefaultRootWindow(display);
    Window rootReturn = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    // Only direct children of the root are listed, from the bottom of the stack to the top, so of
    // several matches the lowest one is taken.
    if (!XQueryTree(display, root, &rootReturn, &parent, &children, &count)) return std::nullopt;
    // The list is copied and freed at once, so the returns and exceptions in the loop have nothing
    // to release.
    std::vector<Window> windows(children, children + count);
    if (children) XFree(children);
    for (const Window window : windows)
    {
        if (!shownWithName(display, window, name)) continue;
        XWindowAttributes attributes;
        XWindowAttributes screen;
        XGetWindowAttributes(display, window, &attributes);
        XGetWindowAttributes(display, root, &screen);
        int x = 0;
        int y = 0;
        Window child = 0;
        // The window's own x and y are relative to its parent and include the border; this gives
        // the root position of its inner corner.
        XTranslateCoordinates(display, window, root, 0, 0, &x, &y, &child);
        // Only the part on the screen can be read.
        const int left = std::max(x, 0);
        const int top = std::max(y, 0);
        // A window 200 wide at x = -30 has left 0 and right 170, so 170 columns are read.
        const int right = std::min(x + attributes.width, screen.width);
        const int bottom = std::min(y + attributes.height, screen.height);
        // The first match decides: when it is wholly off the screen, later windows with the same
        // text are not tried.
        if (right <= left || bottom <= top) return std::nullopt;
        return readRoot(display, left, top, right - left, bottom - top);
    }
    return std::nullopt;
}

} }
