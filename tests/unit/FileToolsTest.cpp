#include "support/FatattrStub.h"
#include "support/ProcessChildren.h"
#include "support/TestPackages.h"
#include "vtutil/FileTools.h"
#include "vtutil/FileUtils.h"

#include <Poco/Environment.h>
#include <Poco/File.h>
#include <Poco/Path.h>
#include <Poco/TemporaryFile.h>
#include <gtest/gtest.h>

using vt::test::md5Of;
using vt::test::writeTree;
using vt::util::FileTools;
using vt::util::FileUtils;

namespace {

const std::string EMPTY_MD5 = "d41d8cd98f00b204e9800998ecf8427e";

/// A scratch folder removed after each test.
class FileToolsTest: public ::testing::Test
{
protected:
    void SetUp() override
    {
        Poco::File(scratch.path()).createDirectories();
    }

    std::string path(const std::string& relative) const { return FileUtils::join(scratch.path(), relative); }

    static bool exists(const std::string& p) { return Poco::File(p).exists(); }

    Poco::TemporaryFile scratch;
};

}

// --- Reading and digests ---

TEST_F(FileToolsTest, Md5OfFileStreamsTheWholeContent)
{
    std::string large(3 * 8192 + 17, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7);
    writeTree(scratch.path(), {{"empty", ""}, {"abc", "abc"}, {"large", large}, {"folder/", ""}});

    EXPECT_EQ(EMPTY_MD5, FileTools::md5OfFile(path("empty")));
    EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", FileTools::md5OfFile(path("abc")));
    EXPECT_EQ(md5Of(large), FileTools::md5OfFile(path("large")));
    EXPECT_EQ("", FileTools::md5OfFile(path("missing")));
    // A folder opens but cannot be read: it has no digest, rather than that of empty input.
    EXPECT_EQ("", FileTools::md5OfFile(path("folder")));
}

TEST_F(FileToolsTest, ReadFileKeepsTheContentUnchanged)
{
    const char bytes[] = "line one\r\nline two\n\0binary\n  ";
    const std::string content(bytes, sizeof(bytes) - 1);
    writeTree(scratch.path(), {{"text", content}});
    EXPECT_EQ(content, FileTools::readFile(path("text")));
    EXPECT_EQ("", FileTools::readFile(path("missing")));
}

// --- Hiding ---

TEST_F(FileToolsTest, MakeHiddenStartsFatattrWithTheAbsolutePathAndReapsIt)
{
    vt::test::FatattrStub fatattr;
    const auto earlierChildren = vt::test::childrenOfThisProcess();
    FileTools::makeHidden("relative/item.bat");
    FileTools::makeHidden(path("absolute item"));

    const auto calls = fatattr.waitForCalls(2);
    ASSERT_EQ(2u, calls.size());
    const std::string expectedRelative = "+h " + Poco::Path::current() + "relative/item.bat";
    const std::string expectedAbsolute = "+h " + path("absolute item");
    EXPECT_TRUE((calls[0] == expectedRelative && calls[1] == expectedAbsolute)
                || (calls[1] == expectedRelative && calls[0] == expectedAbsolute))
        << calls[0] << " / " << calls[1];

    // Every child it started is gone: ended and reaped, not left running or as a zombie.
    EXPECT_TRUE(vt::test::waitUntilNoChildBut(earlierChildren));
}

TEST_F(FileToolsTest, AMissingFatattrGoesUnnoticed)
{
    const auto earlierChildren = vt::test::childrenOfThisProcess();
    const std::string savedPath = Poco::Environment::get("PATH", "");
    Poco::Environment::set("PATH", path("no-programs-here"));
    EXPECT_NO_THROW(FileTools::makeHidden(path("item")));
    Poco::Environment::set("PATH", savedPath);
    // The child that failed to start the program is still reaped.
    EXPECT_TRUE(vt::test::waitUntilNoChildBut(earlierChildren));
}
