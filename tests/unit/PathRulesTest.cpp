/*
 * Checks the rules that decide whether a path is a plain name, stays relative, or lies inside a
 * folder. The first three tests pass literal strings and create no files. The last one builds
 * folders and symbolic links in a temporary folder, because where a link leads can only be seen on
 * disk.
 */
#include "support/TestPackages.h"
#include "vtutil/PathRules.h"

#include <Poco/TemporaryFile.h>
#include <gtest/gtest.h>

#include <unistd.h>

using vt::util::PathRules;

TEST(PathRulesTest, PlainFileNamesHaveNoFolderPart)
{
    EXPECT_TRUE(PathRules::isPlainFileName("game.zip"));
    // Two leading dots are fine in a longer name; "." and ".." are refused as whole names.
    EXPECT_TRUE(PathRules::isPlainFileName("..hidden"));
    EXPECT_FALSE(PathRules::isPlainFileName(""));
    EXPECT_FALSE(PathRules::isPlainFileName("."));
    EXPECT_FALSE(PathRules::isPlainFileName(".."));
    EXPECT_FALSE(PathRules::isPlainFileName("a/game.zip"));
    EXPECT_FALSE(PathRules::isPlainFileName("/game.zip"));
}

TEST(PathRulesTest, ContainedPathsAreRelativeWithoutDotDot)
{
    // A ".." counts only as a whole component, so "a..b/c.." passes. It is refused wherever it
    // stands: "lib/.." fails although it would lead back to the start.
    const struct
    {
        const char* path;
        bool contained;
    } cases[] = {
        {"", true},          {"lib", true},           {"lib/game/", true},   {"./lib", true},
        {"a..b/c..", true},  {"/lib", false},         {"..", false},         {"../lib", false},
        {"lib/..", false},   {"lib/../../x", false},  {"lib//../x", false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.contained, PathRules::isContainedRelativePath(c.path)) << c.path;
}

TEST(PathRulesTest, InsideFolderComparesWholeComponents)
{
    EXPECT_TRUE(PathRules::isInsideFolder("/drive/.tmp/abc", "/drive/.tmp"));
    EXPECT_TRUE(PathRules::isInsideFolder("/drive/.tmp/", "/drive/.tmp"));
    // The ".." is worked out before comparing, which leaves /drive/.tmp/abc, and the folder's
    // trailing slash makes no difference.
    EXPECT_TRUE(PathRules::isInsideFolder("/drive/.tmp/x/../abc", "/drive/.tmp/"));
    EXPECT_FALSE(PathRules::isInsideFolder("/drive/.tmp/../abc", "/drive/.tmp"));
    // A plain comparison of leading characters would accept this one.
    EXPECT_FALSE(PathRules::isInsideFolder("/drive/.tmpx/abc", "/drive/.tmp"));
    EXPECT_FALSE(PathRules::isInsideFolder("/drive", "/drive/.tmp"));
    EXPECT_FALSE(PathRules::isInsideFolder("/other/.tmp/abc", "/drive/.tmp"));
}

TEST(PathRulesTest, ResolvedInsideFolderFollowsLinksToWhereTheyLead)
{
    Poco::TemporaryFile scratch;
    vt::test::writeTree(scratch.path(), {{"drive/sub/file", "x"}, {"outside/file", "x"}});
    const std::string drive = scratch.path() + "/drive";
    // A relative target counts from the link's own folder, so drive/out leads to the outside
    // folder beside drive.
    ASSERT_EQ(0, ::symlink("../outside", (drive + "/out").c_str()));
    ASSERT_EQ(0, ::symlink("sub", (drive + "/in").c_str()));
    ASSERT_EQ(0, ::symlink("drive", (scratch.path() + "/alias").c_str()));

    // A path not made yet is judged by where its existing part leads: sub/not/made/yet stays
    // inside, out/not/made/yet does not. The folder is resolved too, so alias stands for drive,
    // while a missing folder holds nothing.
    const struct
    {
        std::string path;
        std::string folder;
        bool inside;
    } cases[] = {
        {drive, drive, true},
        {drive + "/sub/file", drive, true},
        {drive + "/sub/not/made/yet", drive, true},
        {drive + "/in/file", drive, true},
        {drive + "/sub/file", scratch.path() + "/alias", true},
        {drive + "/out", drive, false},
        {drive + "/out/file", drive, false},
        {drive + "/out/not/made/yet", drive, false},
        {drive + "/../outside/file", drive, false},
        {drive + "/sub/file", scratch.path() + "/missing", false},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.inside, PathRules::resolvesInsideFolder(c.path, c.folder)) << c.path << " in " << c.folder;
    }
}
