/*
 * Checks LocaleFile::readLocale against serialised java.util.Locale files, some taken from the
 * demo folder and some built byte by byte. craftedLocale assembles a well-formed stream through
 * bytesOf, and the table test damages copies of it at one chosen place. Each crafted string is
 * written to its own temporary file, because the reader takes a path. Input that cannot be read is
 * expected to give an empty text, not an exception.
 */
#include "support/BuildPaths.h"
#include "support/ProgramDrive.h"
#include "vtutil/LocaleFile.h"

#include <Poco/TemporaryFile.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using vt::util::LocaleFile;

namespace {

std::string localeWrittenByJava(const std::string& name)
{
    return vt::test::demoDir() + "/locales/locale_" + name;
}

std::string bytesOf(std::initializer_list<int> values)
{
    std::string bytes;
    for (int v : values) bytes.push_back(static_cast<char>(v));
    return bytes;
}

// The tail of a serialised locale: hash code, country, empty extensions, language, back-references.
std::string craftedLocale(const std::string& country, const std::string& language)
{
    // The last two bytes, 0x00 0x10, are the length 16 of the class name that follows; changing
    // that name means changing them too.
    std::string b = bytesOf({0xAC, 0xED, 0x00, 0x05, 0x73, 0x72, 0x00, 0x10});
    b += "java.util.Locale";
    b += bytesOf({0xFF, 0xFF, 0xFF, 0xFF});
    // The high length byte is fixed at 0, so a text may have at most 255 bytes. The cast is needed
    // because a size_t does not narrow to int inside braces.
    b += bytesOf({0x74, 0x00, static_cast<int>(country.size())}) + country;
    b += bytesOf({0x74, 0x00, 0x00});
    b += bytesOf({0x74, 0x00, static_cast<int>(language.size())}) + language;
    b += bytesOf({0x71, 0x00, 0x7E, 0x00, 0x05, 0x71, 0x00, 0x7E, 0x00, 0x05, 0x78});
    return b;
}

}

TEST(LocaleReader, ReadsLocalesWrittenByARealJavaRuntime)
{
    EXPECT_EQ("pt_BR", LocaleFile::readLocale(localeWrittenByJava("pt_BR")));
    EXPECT_EQ("de", LocaleFile::readLocale(localeWrittenByJava("de")));
    EXPECT_EQ("en", LocaleFile::readLocale(localeWrittenByJava("en")));
}

TEST(LocaleReader, CraftedBytes)
{
    struct Case
    {
        const char* what;
        std::string bytes;
        std::string expected;
    };
    // The crafted stream has 52 bytes and is padded to exactly 256, the smallest size expected to
    // be refused.
    std::string full256 = craftedLocale("BR", "pt");
    full256.resize(256, '\x70');
    std::string notSerialised = craftedLocale("BR", "pt");
    notSerialised[0] = '\x00';
    std::string languagePastEnd = craftedLocale("", "de");
    languagePastEnd.resize(languagePastEnd.size() - 11);  // the record's text is cut off
    languagePastEnd[languagePastEnd.size() - 3] = 0x40;   // and its length claims 64 bytes
    // The byte before "BR" is its length, raised from 2 to 127. The country is then dropped, while
    // the intact language still gives "pt".
    std::string countryPastEnd = craftedLocale("BR", "pt");
    countryPastEnd[countryPastEnd.find("BR") - 1] = 0x7F;

    const std::vector<Case> cases = {
        {"language and country", craftedLocale("BR", "pt"), "pt_BR"},
        {"language alone", craftedLocale("", "de"), "de"},
        {"empty language, country BR", craftedLocale("BR", ""), "_BR"},
        {"empty language and country", craftedLocale("", ""), ""},
        {"256 bytes or more", full256, ""},
        {"no stream magic", notSerialised, ""},
        {"too short for a record", bytesOf({0xAC, 0xED, 0x74, 0x00}), ""},
        {"only the magic", bytesOf({0xAC, 0xED}), ""},
        {"empty file", "", ""},
        {"language length past the data", languagePastEnd, ""},
        {"country length past the data", countryPastEnd, "pt"},
    };
    for (const Case& c : cases)
    {
        Poco::TemporaryFile file;
        vt::test::writeFile(file.path(), c.bytes);
        EXPECT_EQ(c.expected, LocaleFile::readLocale(file.path())) << c.what;
    }
}

TEST(LocaleReader, MissingFileGivesEmptyText)
{
    EXPECT_EQ("", LocaleFile::readLocale("/nonexistent/folder/locale"));
}
