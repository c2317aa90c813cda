#include "support/BuildPaths.h"
#include "support/LogCapture.h"
#include "support/ProductFolder.h"
#include "vtui/FontUtils.h"
#include "vtutil/LocaleFile.h"

#include <Poco/File.h>

#include <gtest/gtest.h>

TEST(FontUtils, LogsWhetherTheProductFontCoversTheLanguage)
{
    const struct
    {
        const char* locale;
        bool fontLanguage;
    } cases[] = {{"en", true}, {"pt_BR", true}, {"de", true}, {"en_US", false}};
    for (const auto& c : cases)
    {
        // A product whose locale file was written by Java for the case's locale.
        const vt::test::ProductFolder product;
        const std::string libraryDirectory = product.paths().libraryDir;
        Poco::File(libraryDirectory).createDirectories();
        Poco::File(vt::test::demoDir() + "/locales/locale_" + c.locale).copyTo(libraryDirectory + "/locale");
        const std::string language = vt::util::LocaleFile::readLocale(libraryDirectory + "/locale");

        vt::test::LogCapture log;
        vt::ui::FontUtils::logFontChoice(language, libraryDirectory);
        const std::string expected = c.fontLanguage
            ? "Error loading font " + libraryDirectory + "/delicious.ttf"
            : "Not loading font because language is " + std::string(c.locale);
        EXPECT_TRUE(log.has(Poco::Message::PRIO_DEBUG, expected)) << c.locale;
    }
}
