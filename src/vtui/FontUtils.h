#pragma once

#include <string>

namespace vt { namespace ui {

/// The font step of the toolkit's start-up. No instances.
class FontUtils
{
public:
    FontUtils() = delete;

    /// Opens the X display connection, then reads the user's language and
    /// logs at debug level whether the product's own font would be used for
    /// it. The windows keep the toolkit's Helvetica either way. Ends the
    /// process with status 1 when no X display can be opened. Throws
    /// Poco::Exception when the font's path cannot be built.
    static void loadFonts();
    /// The logging part of loadFonts, for the given language and the
    /// product's library folder. Throws Poco::Exception when the font's path
    /// cannot be built.
    static void logFontChoice(const std::string& language, const std::string& libraryDirectory);
};

} }
