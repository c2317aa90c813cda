/*
 * Feeds short property texts through the typed configuration readers and compares the answers with
 * a parsed value or the given default. Each case parses its own text in memory, so no case sees
 * the keys of another.
 */
#include "vtutil/Configuration.h"

#include <Poco/AutoPtr.h>
#include <Poco/Util/PropertyFileConfiguration.h>
#include <gtest/gtest.h>

#include <sstream>

using namespace vt::util;

namespace {

Poco::AutoPtr<Poco::Util::PropertyFileConfiguration> configFrom(const std::string& text)
{
    std::istringstream in(text);
    // The parser reads the whole stream in its constructor, so the local stream may end here. The
    // AutoPtr takes over the new object's reference.
    return new Poco::Util::PropertyFileConfiguration(in);
}

}

TEST(Configuration, IntegersFallBackToTheDefaultWhenUnreadable)
{
    // A 0x prefix marks hexadecimal, so 0x10 gives 16, while letters after the digits spoil the
    // whole value: 12ab gives the default, not 12.
    const struct
    {
        const char* text;
        int expected;
    } cases[] = {{"", 47397}, {"k=1234", 1234}, {"k=0x10", 16}, {"k = 77 ", 77}, {"k=twelve", 47397}, {"k=", 47397},
                 {"k=12ab", 47397}};
    for (const auto& c : cases) EXPECT_EQ(c.expected, readInt(*configFrom(c.text), "k", 47397)) << c.text;
}

TEST(Configuration, BooleansAcceptThePropertyWordsAndFallBackOtherwise)
{
    // With true as the default, only the false cases prove that a word was understood.
    const struct
    {
        const char* text;
        bool expected;
    } cases[] = {{"", true},          {"auto_update=false", false}, {"auto_update=no", false},
                 {"auto_update=off", false}, {"auto_update=0", false},     {"auto_update=FALSE", false},
                 {"auto_update=yes", true},  {"auto_update=maybe", true},  {"auto_update=", true}};
    for (const auto& c : cases) EXPECT_EQ(c.expected, readBool(*configFrom(c.text), "auto_update", true)) << c.text;
}

TEST(Configuration, PortsOutsideTheTcpRangeFallBackToTheDefault)
{
    // The bounds 1 and 65535 are accepted; 0 and 65536 are their nearest neighbours outside.
    const struct
    {
        const char* text;
        int expected;
    } cases[] = {{"p=1", 1},         {"p=65535", 65535}, {"p=0", 47391}, {"p=65536", 47391},
                 {"p=-5", 47391},     {"p=70000", 47391}, {"p=port", 47391}, {"", 47391}};
    for (const auto& c : cases) EXPECT_EQ(c.expected, readPort(*configFrom(c.text), "p", 47391)) << c.text;
}

TEST(Configuration, StringsAreReadWithTheirDefault)
{
    EXPECT_EQ("https://update.example.invalid",
              readString(*configFrom("update_server=https://update.example.invalid"), "update_server", "d"));
    EXPECT_EQ("d", readString(*configFrom(""), "update_server", "d"));
}
