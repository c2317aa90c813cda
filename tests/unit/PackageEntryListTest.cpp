// The signed list of a package's entries: its text, read strictly, and its descriptor line.
#include "vtupdater/descriptor/PackageEntryList.h"
#include "vtupdater/descriptor/UpdateInfo.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

using vt::updater::PackageEntryList;

namespace {

// 63 letters and one digit make the 64 hexadecimal digits of a SHA-256; the MD5 below has 32 in
// the same way.
const std::string SHA = std::string(63, 'a') + "1";
const std::string MD5 = std::string(31, 'b') + "2";
const std::string HEAD = "vtupdate-entries 1\n";
const std::string LINE = "game.zip:0123456789abcdef0123456789abcdef:game.jar:fedcba9876543210fedcba9876543210:game:1234::false";

// The size is passed as text, so that cases can hold what a number cannot express, such as "01",
// "-1" or a value past 64 bits.
std::string line(const std::string& size, const std::string& name)
{
    return SHA + " " + MD5 + " 0badf00d " + size + " " + name + "\n";
}

}

TEST(PackageEntryList, ItsTextReadsBackAsItWasWritten)
{
    PackageEntryList::Entry folder{SHA, MD5, 0x0badf00d, 0, "my folder/"};
    // The size is 2^64 - 1, the largest that fits, and the name contains blanks. The CRC-32 begins
    // with a zero digit, so it only reads back if it is written with all eight digits.
    PackageEntryList::Entry file{SHA, MD5, 0x0badf00d, 18446744073709551615ull, "my folder/a b.txt"};
    const PackageEntryList list({folder, file});
    EXPECT_EQ(HEAD + line("0", "my folder/") + line("18446744073709551615", "my folder/a b.txt"), list.text());

    const PackageEntryList read = PackageEntryList::parse(list.text());
    ASSERT_EQ(2u, read.entries().size());
    EXPECT_EQ("my folder/", read.entries()[0].name);
    const PackageEntryList::Entry* found = read.find("my folder/a b.txt");
    ASSERT_NE(nullptr, found);
    EXPECT_EQ(SHA, found->sha256);
    EXPECT_EQ(MD5, found->md5);
    EXPECT_EQ(0x0badf00du, found->crc32);
    EXPECT_EQ(18446744073709551615ull, found->size);
    // Names match as whole paths: the last part of "my folder/a b.txt" finds nothing.
    EXPECT_EQ(nullptr, read.find("a b.txt"));
    // The format line alone is a valid list with no entries, unlike an empty text, which is
    // refused below.
    EXPECT_TRUE(PackageEntryList::parse(HEAD).entries().empty());
}

TEST(PackageEntryList, AnythingButTheExactFormatIsRefused)
{
    // The cases sit just beyond what is valid: 18446744073709551616 is one more than the largest
    // size accepted above, and "badf00d" is the usual CRC-32 without its leading zero.
    const struct
    {
        const char* what;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"no format line", line("1", "a")},
        {"another format", "vtupdate-entries 2\n" + line("1", "a")},
        {"a carriage return after the format", "vtupdate-entries 1\r\n" + line("1", "a")},
        {"no end to the last line", HEAD + line("1", "a").substr(0, line("1", "a").size() - 1)},
        {"an empty line", HEAD + "\n"},
        {"upper-case digits", HEAD + std::string(64, 'A') + " " + MD5 + " 0badf00d 1 a\n"},
        {"a short SHA-256", HEAD + SHA.substr(1) + " " + MD5 + " 0badf00d 1 a\n"},
        {"a short MD5", HEAD + SHA + " " + MD5.substr(1) + " 0badf00d 1 a\n"},
        {"a CRC-32 of 7 digits", HEAD + SHA + " " + MD5 + " badf00d 1 a\n"},
        {"two blanks", HEAD + SHA + "  " + MD5 + " 0badf00d 1 a\n"},
        {"a size with a leading zero", HEAD + line("01", "a")},
        {"a size past 64 bits", HEAD + line("18446744073709551616", "a")},
        {"a negative size", HEAD + line("-1", "a")},
        {"no name", HEAD + line("1", "")},
        {"no name nor its blank", HEAD + SHA + " " + MD5 + " 0badf00d 1\n"},
        {"a carriage return in the name", HEAD + line("1", "a\r")},
        {"a name twice", HEAD + line("1", "a") + line("2", "a")},
        {"too large", HEAD + std::string(PackageEntryList::MAX_FILE_SIZE, 'x')},
    };
    for (const auto& c : cases) EXPECT_THROW(PackageEntryList::parse(c.text), Poco::DataFormatException) << c.what;
}

TEST(PackageEntryList, OnlyTheSignedTextIsRead)
{
    const std::string text = HEAD + line("1", "a");
    EXPECT_EQ(1u, PackageEntryList::parseSigned(text, PackageEntryList::sha256Of(text)).entries().size());
    // The digest covers the whole text, so one well-formed line added after signing is enough for
    // a refusal.
    EXPECT_THROW(PackageEntryList::parseSigned(text + line("2", "b"), PackageEntryList::sha256Of(text)),
                 Poco::DataFormatException);
    // An empty digest is refused too; it does not mean that the check is left out.
    EXPECT_THROW(PackageEntryList::parseSigned(text, ""), Poco::DataFormatException);
}

TEST(PackageEntryList, ItsDescriptorLineIsSetAnewAndDescriptorReadersDropIt)
{
    // MD5 twice gives 64 digits, so the old line is well formed and goes because it is being
    // replaced, not because it is unreadable.
    const std::string before = LINE + "\nvtupdate-entries game.zip " + MD5 + MD5 + "\nvtupdate-sha256 game.zip " + SHA + "\n";
    const std::string after = PackageEntryList::withLines(before, {{"my game.zip", SHA}});
    // The old entries line for game.zip disappears although the new map does not name that
    // package. The SHA-256 line stays where it was and the new line goes to the end.
    EXPECT_EQ(LINE + "\nvtupdate-sha256 game.zip " + SHA + "\nvtupdate-entries my game.zip " + SHA + "\n", after);
    // The name may contain blanks: the digest is what follows the last one.
    EXPECT_EQ((std::map<std::string, std::string>{{"my game.zip", SHA}}), PackageEntryList::digestsIn(after));
    // The list's own first line names no package.
    EXPECT_TRUE(PackageEntryList::digestsIn(PackageEntryList::FORMAT_LINE + std::string("\n")).empty());

    std::istringstream text(after);
    const std::unique_ptr<vt::updater::UpdateInfo> info(vt::updater::UpdateInfo::read(text));
    // Only the package's own line counts as an entry; the two vtupdate lines are skipped.
    EXPECT_EQ(1u, info->entries.size());
}
