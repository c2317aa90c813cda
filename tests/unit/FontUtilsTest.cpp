#include "support/LogCapture.h"
#include "support/XvfbDisplay.h"
#include "vtui/FontUtils.h"
#include "vtutil/FileUtils.h"

#include <Poco/File.h>
#include <Poco/TemporaryFile.h>

#include <gtest/gtest.h>

#include <iostream>
#include <unistd.h>

namespace {

/// In a fresh process (the language is read once per process): a product
/// directory with the locale file written by Java for localeName, the font
/// step, and an exit status of 0 when the debug log has the expected line.
void runFontStepExpecting(const std::string& localeName, bool fontLanguage)
{
    const std::string product = Poco::TemporaryFile::tempName();
    Poco::File(product + "/.lib").createDirectories();
    Poco::File(std::string(VT_DEMO_DIR) + "/locales/locale_" + localeName).copyTo(product + "/.lib/locale");
    vt::util::FileUtils::setProductDirectory(product);

    bool found = false;
    {
        vt::test::LogCapture log;
        vt::ui::FontUtils::loadFonts();
        const std::string expected = fontLanguage
            ? "Error loading font " + vt::util::FileUtils::getLibraryDirectory() + "/delicious.ttf"
            : "Not loading font because language is " + localeName;
        found = log.has(Poco::Message::PRIO_DEBUG, expected);
        if (!found)
        {
            std::cerr << "expected: " << expected << "\n";
            for (const std::string& text : log.texts()) std::cerr << "logged: " << text << "\n";
        }
    }
    Poco::File(product).remove(true);
    // Leave at once: this child process shares nothing else with the test run.
    _exit(found ? 0 : 1);
}

}

TEST(FontUtils, LogsWhetherTheProductFontCoversTheLanguage)
{
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";  // also with GoogleTest 1.10
    vt::test::ensureDisplay();
    const struct
    {
        const char* locale;
        bool fontLanguage;
    } cases[] = {{"en", true}, {"pt_BR", true}, {"de", true}, {"en_US", false}};
    for (const auto& c : cases)
    {
        EXPECT_EXIT(runFontStepExpecting(c.locale, c.fontLanguage), testing::ExitedWithCode(0), "") << c.locale;
    }
}
