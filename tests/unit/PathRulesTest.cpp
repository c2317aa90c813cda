/*
 * Checks three path predicates with literal strings and creates nothing on disk: a bare file name,
 * a relative path that cannot climb, and a path inside a folder.
 */
#include "vtutil/PathRules.h"

#include <gtest/gtest.h>

using vt::util::PathRules;

TEST(PathRulesTest, PlainFileNamesHaveNoFolderPart)
{
    EXPECT_TRUE(PathRules::isPlainFileName("game.zip"));
    EXPECT_TRUE(PathRules::isPlainFileName("..hidden"));
    EXPECT_FALSE(PathRules::isPlainFileName(""));
    EXPECT_FALSE(PathRules::isPlainFileName("."));
    EXPECT_FALSE(PathRules::isPlainFileName(".."));
    EXPECT_FALSE(PathRules::isPlainFileName("a/game.zip"));
    EXPECT_FALSE(PathRules::isPlainFileName("/game.zip"));
}

TEST(PathRulesTest, ContainedPathsAreRelativeWithoutDotDot)
{
    // A ".." counts only as a whole component: "a..b/c.." passes, while "lib/.." fails even though
    // it never leaves the start folder.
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
    // Dot-dot is resolved before comparing: x/../abc stays inside, while .tmp/../abc becomes
    // /drive/abc and is outside.
    EXPECT_TRUE(PathRules::isInsideFolder("/drive/.tmp/x/../abc", "/drive/.tmp/"));
    EXPECT_FALSE(PathRules::isInsideFolder("/drive/.tmp/../abc", "/drive/.tmp"));
    // A plain prefix test would accept this one, since "/drive/.tmpx" begins with "/drive/.tmp".
    EXPECT_FALSE(PathRules::isInsideFolder("/drive/.tmpx/abc", "/drive/.tmp"));
    EXPECT_FALSE(PathRules::isInsideFolder("/drive", "/drive/.tmp"));
    EXPECT_FALSE(PathRules::isInsideFolder("/other/.tmp/abc", "/drive/.tmp"));
}
