// The packages' SHA-256 lines of a signed descriptor.
#include "vtupdater/descriptor/PackageSha256.h"
#include "vtupdater/descriptor/UpdateInfo.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>

using vt::updater::PackageSha256;

namespace {

// Ends in a different digit from the rest, and A.substr(1) gives the 63-digit case below.
const std::string A = std::string(63, 'a') + "0";
const std::string B = std::string(64, 'b');
const std::string LINE = "game.zip:0123456789abcdef0123456789abcdef:game.jar:fedcba9876543210fedcba9876543210:game:1234::false";

}

TEST(PackageSha256, OnlyAnExactLineGivesAPackageItsDigest)
{
    // Whole maps are compared, so a line that is not exact must leave no entry at all. A carriage
    // return at the end is tolerated where a blank is not, and the last line counts even without a
    // line end, as the two-package case shows.
    const struct
    {
        const char* what;
        std::string descriptor;
        std::map<std::string, std::string> digests;
    } cases[] = {
        {"one line", LINE + "\nvtupdate-sha256 game.zip " + A + "\n", {{"game.zip", A}}},
        {"a name with blanks", "vtupdate-sha256 my game.zip " + A + "\n", {{"my game.zip", A}}},
        {"a carriage return", "vtupdate-sha256 game.zip " + A + "\r\n", {{"game.zip", A}}},
        {"the first line of a name counts", "vtupdate-sha256 game.zip " + A + "\nvtupdate-sha256 game.zip " + B + "\n",
         {{"game.zip", A}}},
        {"two packages", "vtupdate-sha256 a.zip " + A + "\nvtupdate-sha256 b.zip " + B, {{"a.zip", A}, {"b.zip", B}}},
        {"upper-case digits", "vtupdate-sha256 game.zip " + std::string(64, 'A') + "\n", {}},
        {"63 digits", "vtupdate-sha256 game.zip " + A.substr(1) + "\n", {}},
        {"no name", "vtupdate-sha256 " + A + "\n", {}},
        {"an empty name", "vtupdate-sha256  " + A + "\n", {}},
        {"a blank after the digest", "vtupdate-sha256 game.zip " + A + " \n", {}},
        {"a blank before the line", " vtupdate-sha256 game.zip " + A + "\n", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(c.digests, PackageSha256::of(c.descriptor)) << c.what;
}

TEST(PackageSha256, LinesAreSetAnewAndReadersSkipThem)
{
    // The text deliberately ends without a line break, and holds one digest to replace and one,
    // for old.zip, that the new map does not name.
    const std::string before = LINE + "\nvtupdate-sha256 game.zip " + B + "\nvtupdate-sequence 5\nvtupdate-sha256 old.zip " + B;
    const std::string after = PackageSha256::withLines(before, {{"game.zip", A}});
    // Both old digest lines are gone, the sequence line keeps its place, and the new line comes
    // last with a line end of its own.
    EXPECT_EQ(LINE + "\nvtupdate-sequence 5\nvtupdate-sha256 game.zip " + A + "\n", after);
    // Descriptor readers that know nothing of them keep the entry alone.
    std::istringstream text(after);
    const std::unique_ptr<vt::updater::UpdateInfo> info(vt::updater::UpdateInfo::read(text));
    // Must be fatal, because front() on an empty list in the next check is undefined.
    ASSERT_EQ(1u, info->entries.size());
    EXPECT_EQ("game.zip", info->entries.front()->packageName);
}
