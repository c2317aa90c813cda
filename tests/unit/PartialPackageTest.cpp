// A zip of some of a package's entries, as fetched by ranges: the one pass
// verifies it as it verifies a whole package, and refuses it when the bytes
// fetched are not what the package's directory says.

#include "vtupdater/download/PartialPackage.h"
#include "vtupdater/unpack/OnePassReader.h"

#include "support/MemoryRanges.h"
#include "support/TestPackages.h"
#include "support/ZipBytes.h"
#include "vtutil/FileUtils.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/FileStream.h>
#include <Poco/TemporaryFile.h>
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using vt::test::FileTree;
using vt::test::ZipEntry;
using vt::updater::PartialPackage;
using vt::updater::RemoteDirectory;
using vt::util::FileUtils;

// The contents differ in how they pack: 3000 equal letters and the repeated "c" shrink well, while
// texts of three characters gain nothing. The byte-changing test below relies on "d 2" being found
// as plain text in the package.
const FileTree TREE = {{"check.txt", "check 2"},
                       {"a.txt", std::string(3000, 'a')},
                       {"b.txt", "b 2"},
                       {"sub/c.txt", "c 2, which deflates: c c c c c c c c c c c c c c"},
                       {"sub/d.txt", "d 2"}};

class PartialPackageTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The scratch folder has to be made first, as a Poco::TemporaryFile is only a name until
        // something is created there.
        scratch.createDirectories();
        Poco::File(unpackFolder).createDirectories();
    }

    /// The package the packaging tool makes of TREE.
    std::string builtPackage()
    {
        // Beside each file of TREE the package holds a companion named with ".MD5", which the
        // tests choose along with the file.
        const auto built = vt::test::buildPackage(FileUtils::join(scratch.path(), "out"), "game.zip", TREE,
                                                  {"check.txt", "", "", false});
        Poco::FileInputStream in(built.file);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        return bytes.str();
    }

    /// The entries of package's directory of these names, in the package's order.
    static std::vector<RemoteDirectory::Entry> entriesNamed(const std::string& package,
                                                            const std::set<std::string>& names)
    {
        // A name that the directory lacks is passed over silently, which is why tests check the
        // number of entries they got before using them.
        std::vector<RemoteDirectory::Entry> chosen;
        for (const auto& entry : vt::test::MemoryRanges(package).directory())
        {
            if (names.count(entry.name) > 0) chosen.push_back(entry);
        }
        // PartialPackage throws on entries that are out of order, so they are sorted by where they
        // begin in the package and not by name.
        std::sort(chosen.begin(), chosen.end(),
                  [](const auto& a, const auto& b) { return a.headerOffset < b.headerOffset; });
        return chosen;
    }

    /// The partial package's bytes: the ranges of package, then its directory.
    static std::string assemble(const std::string& package, const PartialPackage& partial)
    {
        // Stands in for the download: the chosen ranges are cut from the full package and joined
        // without gaps, and the directory written after them describes them as a zip of their own.
        std::ostringstream out;
        for (const auto& range : partial.ranges()) out << package.substr(range.first, range.count);
        partial.writeDirectory(out);
        return out.str();
    }

    /// What the one pass makes of bytes received as a package.
    vt::updater::UnpackResult unpack(const std::string& bytes)
    {
        // The order is fixed: all bytes are received, receiving is ended, and only then are the
        // unpacked files verified. Some tests call this several times, and each pass uses the same
        // package file and unpack folder.
        vt::util::FileOperations files;
        vt::updater::OnePassReader pass(packageFile, unpackFolder, files);
        pass.receive().write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        EXPECT_FALSE(pass.endReceiving().empty());
        const std::atomic<bool> cancelled{false};
        return pass.verifyUnpackedFiles(cancelled);
    }

    static std::set<std::string> namesOf(const vt::updater::UnpackResult& result)
    {
        std::set<std::string> names;
        for (const auto& file : result.files) names.insert(file.name);
        return names;
    }

    // Must stay declared before the two paths below, which are initialised from it in order of
    // declaration.
    Poco::TemporaryFile scratch;
    const std::string packageFile = FileUtils::join(scratch.path(), "parts.zip");
    const std::string unpackFolder = FileUtils::join(scratch.path(), "unpack");
};

}

TEST_F(PartialPackageTest, TheChosenEntriesVerifyAsAWholePackageDoesWithAdjacentOnesInOneRange)
{
    const std::string package = builtPackage();
    const auto chosen = entriesNamed(package, {"check.txt", "check.txt.MD5", "sub/c.txt", "sub/c.txt.MD5"});
    ASSERT_EQ(4u, chosen.size());
    const PartialPackage partial(chosen);
    // Each file sits beside its companion: two ranges for four entries.
    ASSERT_EQ(2u, partial.ranges().size());
    // The ranges' sum must equal entryBytes, so the directory written at the end is not part of
    // that figure. Being smaller than the package shows that something was left out.
    Poco::UInt64 bytes = 0;
    for (const auto& range : partial.ranges()) bytes += range.count;
    EXPECT_EQ(bytes, partial.entryBytes());
    EXPECT_LT(bytes, package.size());

    const auto result = unpack(assemble(package, partial));
    EXPECT_TRUE(result.verified) << (result.problems.empty() ? "" : result.problems.front());
    // Four entries went in and two names come out: companions are used for verifying but are not
    // listed as files.
    EXPECT_EQ((std::set<std::string>{"check.txt", "sub/c.txt"}), namesOf(result));
    // Compares with the digest of the original content, independently of the companions in the
    // package.
    for (const auto& file : result.files) EXPECT_EQ(vt::test::md5Of(TREE.at(file.name)), file.md5.hex()) << file.name;
}

TEST_F(PartialPackageTest, BytesThatDisagreeWithThePackagesDirectoryAreRefused)
{
    const std::string package = builtPackage();
    const std::set<std::string> names = {"b.txt", "b.txt.MD5", "sub/d.txt", "sub/d.txt.MD5"};
    const auto chosen = entriesNamed(package, names);
    ASSERT_EQ(4u, chosen.size());
    const PartialPackage partial(chosen);
    const std::string good = assemble(package, partial);
    // The undamaged bytes must pass first; otherwise the refusals below could have some other
    // cause.
    ASSERT_TRUE(unpack(good).verified);

    // The file's content changed on the server after its directory was read.
    std::string changedByte = good;
    // Finds the content only because it lies uncompressed in the package; the assertion stops the
    // test if that ever changes. Replacing one letter keeps the length, so the offsets still hold.
    const std::size_t at = changedByte.find("d 2");
    ASSERT_NE(std::string::npos, at);
    changedByte[at] = 'e';
    // The directory read gave another CRC-32 than the entry carries.
    auto otherCrc = chosen;
    // Flips the lowest bit in the directory's copy alone; the entry's own bytes are still cut from
    // the unchanged package.
    otherCrc[0].crc ^= 1;
    // The directory read gave another size.
    auto otherSize = chosen;
    // Both sizes grow by one, so they do not contradict each other, and the entry's offsets stay
    // as they were.
    otherSize[2].size += 1;
    otherSize[2].packedSize += 1;

    const struct
    {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"a byte of a file changed", changedByte},
        {"another CRC-32 in the directory", assemble(package, PartialPackage(otherCrc))},
        {"another size in the directory", assemble(package, PartialPackage(otherSize))},
        {"an entry's companion missing", assemble(package, PartialPackage(entriesNamed(package, {"b.txt", "sub/d.txt", "sub/d.txt.MD5"})))},
    };
    for (const auto& c : cases)
    {
        const auto result = unpack(c.bytes);
        EXPECT_FALSE(result.verified) << c.what;
        // A refusal must come with a reason, not just with the flag unset.
        EXPECT_FALSE(result.problems.empty()) << c.what;
    }
}

TEST_F(PartialPackageTest, ACompanionThatDisagreesIsRefused)
{
    // Built by hand, because the wrong companion is the point: b.txt holds "b 2" but its companion
    // carries the digest of "b 1", while the pair for a.txt agrees.
    const std::string package = vt::test::zipBytes(
        {ZipEntry("a.txt", "a 1"), ZipEntry("a.txt.MD5", vt::test::md5Of("a 1")), ZipEntry("b.txt", "b 2"),
         ZipEntry("b.txt.MD5", vt::test::md5Of("b 1"))});
    const auto result = unpack(assemble(package, PartialPackage(entriesNamed(package, {"b.txt", "b.txt.MD5"}))));
    EXPECT_FALSE(result.verified);
    // The other pair from the same package still passes, so only the entries chosen are judged.
    EXPECT_TRUE(unpack(assemble(package, PartialPackage(entriesNamed(package, {"a.txt", "a.txt.MD5"})))).verified);
}

TEST_F(PartialPackageTest, EntriesOutOfOrderOrOverlappingAreRefused)
{
    const std::string package = builtPackage();
    auto chosen = entriesNamed(package, {"a.txt", "a.txt.MD5"});
    ASSERT_EQ(2u, chosen.size());
    std::swap(chosen[0], chosen[1]);
    // The braces matter: with parentheses the statement would declare a new variable called chosen
    // instead of building a package from it.
    EXPECT_THROW(PartialPackage{chosen}, Poco::DataFormatException);
    auto overlapping = entriesNamed(package, {"a.txt", "a.txt.MD5"});
    // The two entries are adjacent, so one more byte makes the first reach into the second: if it
    // ended at 100, where the next begins, it now ends at 101.
    overlapping[0].endOffset += 1;
    EXPECT_THROW(PartialPackage{overlapping}, Poco::DataFormatException);
}
