// The font step of the toolkit's start-up.
#include "vtui/FontUtils.h"

#include "vtutil/CurrentLocale.h"
#include "vtutil/FileUtils.h"
#include "vtutil/Logging.h"

#include <FL/Fl.H>
#include <FL/x.H>
#include <Poco/Path.h>

#include <algorithm>
#include <array>
#include <string>

namespace vt { namespace ui {

namespace {

/// The languages the product's own font covers.
const std::array<std::string, 6> FONT_LANGUAGES = {"de", "en", "es", "fr", "it", "pt_BR"};

const char* const FONT_FILE = "delicious.ttf";

}

void FontUtils::loadFonts()
{
    // The display is checked here, at start-up: a run that cannot reach an X
    // display ends now, in the toolkit's own way ("Can't open display:
    // <name>", status 1), before the guards and before anything is fetched
    // or launched. Only a bare connection is made and closed: the toolkit's
    // own set-up takes dozens of round trips to the X server, which a start
    // with nothing to show never needs; it opens its display at the first window.
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) Fl::fatal("Can't open display: %s", XDisplayName(nullptr));
    XCloseDisplay(display);
    // The server's font list is not read: the windows draw with the toolkit's
    // own fonts only, and listing every installed font costs a start-up with
    // nothing to show tens of milliseconds.
    logFontChoice(util::CurrentLocale::getLanguage(), util::FileUtils::getLibraryDirectory());
}

void FontUtils::logFontChoice(const std::string& language, const std::string& libraryDirectory)
{
    if (std::find(FONT_LANGUAGES.begin(), FONT_LANGUAGES.end(), language) != FONT_LANGUAGES.end())
    {
        const std::string fontPath = Poco::Path(Poco::Path(libraryDirectory), FONT_FILE).toString();
        // Only the path is built: the windows keep the toolkit's own fonts.
        poco_debug_f1(util::getLogger(), "Error loading font %s", fontPath);
    }
    else
    {
        poco_debug_f1(util::getLogger(), "Not loading font because language is %s", language);
    }
}

} }
