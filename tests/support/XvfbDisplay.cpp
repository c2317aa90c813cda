#include "support/XvfbDisplay.h"

#include <Poco/Checksum.h>
#include <Poco/DeflatingStream.h>
#include <Poco/Environment.h>
#include <Poco/Exception.h>
#include <Poco/FileStream.h>
#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <memory>
#include <sstream>

namespace vt { namespace test {

namespace {

/// Tells the programs a test starts which X server the test owns.
const char* const TEST_DISPLAY_VARIABLE = "VT_TEST_XVFB_DISPLAY";

/// The test process's Xvfb, stopped when the process exits.
class XvfbServer
{
public:
    XvfbServer()
    {
        // With -displayfd Xvfb picks a free display itself and writes its
        // number to that descriptor once it accepts connections.
        // -noreset: without it the server resets whenever its last client leaves, and
        // a program connecting just then is refused.
        const Poco::Process::Args args{"-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset"};
        handle = std::make_unique<Poco::ProcessHandle>(Poco::Process::launch("Xvfb", args, nullptr, &output, nullptr));
        // Without our copy of the write end, a failed start reads as the end of the pipe.
        output.close(Poco::Pipe::CLOSE_WRITE);
        Poco::PipeInputStream in(output);
        std::string number;
        std::getline(in, number);
        if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos)
        {
            stop();
            throw Poco::RuntimeException("Xvfb did not report a display", number);
        }
        name = ":" + number;
    }

    ~XvfbServer()
    {
        stop();
    }

    const std::string& display() const
    {
        return name;
    }

private:
    void stop()
    {
        if (!handle) return;
        try
        {
            // SIGINT lets Xvfb remove its lock file and socket.
            Poco::Process::requestTermination(handle->id());
            Poco::Process::wait(*handle);
        }
        catch (const Poco::Exception&)
        {
        }
        handle.reset();
    }

    // Kept open: Xvfb must not meet a closed standard output later.
    Poco::Pipe output;
    std::unique_ptr<Poco::ProcessHandle> handle;
    std::string name;
};

std::string startOrInheritDisplay()
{
    const std::string inherited = Poco::Environment::get(TEST_DISPLAY_VARIABLE, "");
    if (!inherited.empty())
    {
        Poco::Environment::set("DISPLAY", inherited);
        return inherited;
    }
    static XvfbServer server;
    Poco::Environment::set("DISPLAY", server.display());
    Poco::Environment::set(TEST_DISPLAY_VARIABLE, server.display());
    return server.display();
}

/// Scales the bits of one colour channel of an X pixel to 0..255.
std::uint8_t channel(unsigned long pixel, unsigned long mask)
{
    if (mask == 0) return 0;
    int shift = 0;
    while (((mask >> shift) & 1u) == 0) ++shift;
    const unsigned long maximum = mask >> shift;
    return static_cast<std::uint8_t>(((pixel & mask) >> shift) * 255u / maximum);
}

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
    writeBigEndian(chunk, static_cast<std::uint32_t>(data.size()));
    chunk += type + data;
    Poco::Checksum crc(Poco::Checksum::TYPE_CRC32);
    crc.update(type + data);
    writeBigEndian(chunk, crc.checksum());
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
}

}

std::string ensureDisplay()
{
    static const std::string display = startOrInheritDisplay();
    return display;
}

ScreenImage::ScreenImage(int width, int height, std::vector<Rgb> pixels)
    : w(width), h(height), data(std::move(pixels))
{
}

Rgb ScreenImage::pixel(int x, int y) const
{
    if (x < 0 || y < 0 || x >= w || y >= h)
    {
        throw Poco::RangeException("pixel outside the screen", std::to_string(x) + "," + std::to_string(y));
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
        deflate.close();
    }

    Poco::FileOutputStream out(path, std::ios::binary | std::ios::trunc);
    out.write("\x89PNG\r\n\x1a\n", 8);
    writeChunk(out, "IHDR", header);
    writeChunk(out, "IDAT", compressed.str());
    writeChunk(out, "IEND", "");
    out.close();
}

ScreenImage captureScreen()
{
    Display* display = XOpenDisplay(nullptr);
    if (!display) throw Poco::IOException("cannot open the X display", Poco::Environment::get("DISPLAY", ""));
    const Window root = DefaultRootWindow(display);
    XWindowAttributes attributes;
    XGetWindowAttributes(display, root, &attributes);
    XImage* image = XGetImage(display, root, 0, 0, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    if (!image)
    {
        XCloseDisplay(display);
        throw Poco::IOException("cannot read the screen");
    }
    std::vector<Rgb> pixels;
    pixels.reserve(static_cast<size_t>(attributes.width) * static_cast<size_t>(attributes.height));
    for (int y = 0; y < attributes.height; ++y)
    {
        for (int x = 0; x < attributes.width; ++x)
        {
            const unsigned long p = XGetPixel(image, x, y);
            pixels.push_back(Rgb{channel(p, image->red_mask), channel(p, image->green_mask),
                                 channel(p, image->blue_mask)});
        }
    }
    XDestroyImage(image);
    XCloseDisplay(display);
    return ScreenImage(attributes.width, attributes.height, std::move(pixels));
}

} }
