#include "vtutil/VersionNumber.h"

#include <gtest/gtest.h>

#include <sys/utsname.h>

using vt::util::VersionNumber;

TEST(VersionNumber, Text)
{
    EXPECT_EQ("3.0.1", vt::util::PROGRAM_VERSION.toString());
    EXPECT_EQ("0.0.0", VersionNumber{}.toString());
    EXPECT_EQ("3.0.1.beta", (VersionNumber{3, 0, 1, true}).toString());
    EXPECT_EQ("10.20.300", (VersionNumber{10, 20, 300, false}).toString());
}

TEST(VersionNumber, ProgramVersionInfoNamesTheSystem)
{
    struct utsname system;
    ASSERT_EQ(0, uname(&system));
    const std::string expected =
        std::string("3.0.1|") + system.sysname + "|" + system.release + "|" + system.machine;
    EXPECT_EQ(expected, vt::util::programVersionInfo());
}
