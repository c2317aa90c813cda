/*
 * Runs a table of base folder and name pairs through FileUtils::join and compares each result with
 * a literal path, printing the pair that failed.
 */
#include "vtutil/FileUtils.h"

#include <gtest/gtest.h>

using vt::util::FileUtils;

TEST(PathJoining, BaseIsAFolderWithOptionalSlashAndDotAddsNothing)
{
    struct Case
    {
        const char* base;
        const char* name;
        const char* expected;
    };
    // A base of "." gives ".lib", not "./.lib", and "/" gives "/x", not "//x".
    const Case cases[] = {
        {"/media/drive/", ".lib", "/media/drive/.lib"},
        {"/media/drive", ".lib", "/media/drive/.lib"},
        {"/media/drive", ".tmp", "/media/drive/.tmp"},
        {".", ".lib", ".lib"},
        {"relative/dir", "locale", "relative/dir/locale"},
        {"/", "x", "/x"},
        {"/media/drive/.lib", "translations__BR.properties", "/media/drive/.lib/translations__BR.properties"},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(c.expected, FileUtils::join(c.base, c.name)) << c.base << " + " << c.name;
    }
}
