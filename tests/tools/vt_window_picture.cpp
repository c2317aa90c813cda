// Saves a PNG picture of a window of DISPLAY once it is shown and, when asked,
// once a log file holds a text: the demo's pictures of the progress dialog on
// a screen nobody sees.
//
//   vt_window_picture --window TEXT --png FILE [--after-log FILE TEXT]
//                     [--with-colour RRGGBB] [--timeout SECONDS]
//
// Takes the first shown top-level window whose name holds the window text, as
// soon as the conditions hold; with a colour, only a picture that shows it
// somewhere (an animation's block that is drawn a moment later) is kept. Exits 0 when the picture is saved, 1 when the
// time ran out first (default 120 s), 2 on a usage or display error.

#include "support/ScreenImage.h"

#include <Poco/Clock.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/NumberParser.h>
#include <Poco/Thread.h>

#include <fstream>
#include <iostream>
#include <optional>
#include <string>

namespace {

int usage(const std::string& problem)
{
    std::cerr << problem
              << "\nusage: vt_window_picture --window TEXT --png FILE [--after-log FILE TEXT]"
                 " [--with-colour RRGGBB] [--timeout SECONDS]\n";
    return 2;
}

/// Whether a file holds a text, read again on every call (the file grows).
bool fileHolds(const std::string& path, const std::string& text)
{
    std::ifstream in(path, std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return content.find(text) != std::string::npos;
}

bool shows(const vt::test::ScreenImage& picture, const vt::test::Rgb& colour)
{
    for (int y = 0; y < picture.height(); ++y)
    {
        for (int x = 0; x < picture.width(); ++x)
        {
            const vt::test::Rgb p = picture.pixel(x, y);
            if (p.r == colour.r && p.g == colour.g && p.b == colour.b) return true;
        }
    }
    return false;
}

const long POLL_MS = 10;

}

int main(int argc, char** argv)
{
    try
    {
        std::string window, png, log, logText;
        int timeoutSeconds = 120;
        std::optional<vt::test::Rgb> colour;
        for (int i = 1; i < argc; ++i)
        {
            const std::string option = argv[i];
            if (i + 1 >= argc) return usage("missing value for " + option);
            if (option == "--window") window = argv[++i];
            else if (option == "--png") png = argv[++i];
            else if (option == "--timeout") timeoutSeconds = Poco::NumberParser::parse(argv[++i]);
            else if (option == "--with-colour")
            {
                const unsigned rgb = Poco::NumberParser::parseHex(argv[++i]);
                colour = vt::test::Rgb{static_cast<std::uint8_t>(rgb >> 16), static_cast<std::uint8_t>(rgb >> 8),
                                       static_cast<std::uint8_t>(rgb)};
            }
            else if (option == "--after-log" && i + 2 < argc)
            {
                log = argv[++i];
                logText = argv[++i];
            }
            else return usage("unknown option " + option);
        }
        if (window.empty() || png.empty()) return usage("--window and --png are needed");

        const Poco::Clock start;
        while (!start.isElapsed(static_cast<Poco::Clock::ClockDiff>(timeoutSeconds) * 1000000))
        {
            if (log.empty() || fileHolds(log, logText))
            {
                const auto picture = vt::test::captureWindow(window);
                if (picture && (!colour || shows(*picture, *colour)))
                {
                    // Renamed when whole: the demo may stop this program at any time.
                    picture->savePng(png + ".part");
                    Poco::File(png + ".part").renameTo(png);
                    return 0;
                }
            }
            Poco::Thread::sleep(POLL_MS);
        }
        return 1;
    }
    catch (const Poco::Exception& e)
    {
        return usage(e.displayText());
    }
}
