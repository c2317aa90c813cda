// Package archives made to break the unpacking: refused before anything is
// written, and never allowed to fill the drive.

#include "support/FatattrStub.h"
#include "support/FolderUpdater.h"
#include "support/LogCapture.h"
#include "support/ProductFolder.h"
#include "support/TestPackages.h"
#include "support/ZipBytes.h"
#include "vtupdater/PackageArchive.h"
#include "vtutil/FileTools.h"
#include "vtutil/FileUtils.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Format.h>
#include <Poco/String.h>
#include <Poco/TemporaryFile.h>
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <algorithm>
#include <sstream>

using vt::test::md5Of;
using vt::test::ZipEntry;
using vt::test::zipBytes;
using vt::updater::PackageArchive;
using vt::util::FileTools;
using vt::util::FileUtils;

namespace {

std::vector<vt::updater::ArchiveEntry> entriesOf(const std::string& bytes)
{
    std::istringstream in(bytes);
    return PackageArchive::readEntries(in);
}

/// A file with its companion, as every package holds them.
std::vector<ZipEntry> withCompanion(const std::string& name, const std::string& content, bool deflate = false)
{
    return {ZipEntry(name, content, deflate), ZipEntry(name + ".MD5", md5Of(content))};
}

}

TEST(HostileArchive, StructuresThatDisagreeAreRefusedBeforeAnythingIsUnpacked)
{
    const auto good = withCompanion("a.txt", "content of a", true);
    std::vector<ZipEntry> hidden = good;
    hidden.insert(hidden.begin() + 1, ZipEntry("hidden.txt", "not in the directory"));
    hidden[1].inDirectory = false;
    std::vector<ZipEntry> renamedLocally = good;
    renamedLocally[0].localName = "b.txt";

    struct Case
    {
        std::string what;
        std::string bytes;
    };
    const Case cases[] = {
        {"an empty name", zipBytes({ZipEntry("", "x"), ZipEntry(".MD5", md5Of("x"))})},
        {"a name that climbs out", zipBytes({ZipEntry("../a.txt", "x")})},
        {"an absolute name", zipBytes({ZipEntry("/tmp/a.txt", "x")})},
        {"an empty path component", zipBytes({ZipEntry("dir//a.txt", "x")})},
        {"a name with a control character", zipBytes({ZipEntry("a\n.txt", "x")})},
        {"the same name twice", zipBytes({ZipEntry("a.txt", "x"), ZipEntry("a.txt", "y")})},
        {"a file where a folder must be", zipBytes({ZipEntry("a", "x"), ZipEntry("a/b.txt", "y")})},
        {"a local header naming another entry", zipBytes(renamedLocally)},
        {"an entry outside the directory", zipBytes(hidden)},
        {"a zip64 record claiming a billion entries", vt::test::zip64Bytes(good, 1u << 30, 1ull << 40)},
        {"a zip64 record claiming a huge directory", vt::test::zip64Bytes(good, 2, 1ull << 30)},
        {"a size far beyond what deflate can give", zipBytes({ZipEntry("a.txt", "x", true, 0x7FFFFFFF)})},
        {"a truncated archive", zipBytes(good).substr(0, 60)},
        {"no archive at all", "<html>Not found</html>"},
    };
    EXPECT_NO_THROW(entriesOf(zipBytes(good)));
    EXPECT_NO_THROW(entriesOf(vt::test::zip64Bytes(good, 2, zipBytes(good).size() - 22 - zipBytes(good).find("PK\x01\x02"))))
        << "a sane zip64 record is read";
    for (const auto& c : cases)
    {
        EXPECT_THROW(entriesOf(c.bytes), Poco::DataFormatException) << c.what;
    }
}

TEST(HostileArchive, AnEntryThatUnpacksToMoreThanItDeclaresIsStoppedAtItsDeclaredSize)
{
    const std::string content(4 * 1024 * 1024, '\0');
    const std::string bytes = zipBytes({ZipEntry("bomb.bin", content, true, 1000)});
    std::istringstream in(bytes);
    const auto entries = PackageArchive::readEntries(in);
    ASSERT_EQ(1u, entries.size());
    std::ostringstream out;
    EXPECT_THROW(PackageArchive::copyEntry(in, entries[0], out), Poco::DataFormatException);
    EXPECT_LE(out.str().size(), 1000u);
}

namespace {

/// A small drive for the temporary folder: a tmpfs mounted on it while the test runs.
class SmallDriveTest: public ::testing::Test
{
protected:
    void SetUp() override
    {
        product = productFolder.path();
        Poco::File(server.path()).createDirectories();
        temp = productFolder.paths().tempDir;
        Poco::File(temp).createDirectories();
        if (::mount("tmpfs", temp.c_str(), "tmpfs", 0, "size=1m") != 0)
        {
            GTEST_SKIP() << "cannot mount a small file system here (needs root): the small-drive cases are not run";
        }
        mounted = true;
    }

    void TearDown() override
    {
        if (mounted) ::umount2(temp.c_str(), MNT_DETACH);
        std::vector<std::string> names;
        Poco::File(product).list(names);
        for (const auto& name : names) vt::test::removeTree(FileUtils::join(product, name));
    }

    /// Publishes a hand-made archive and its descriptor line.
    std::string publish(const std::string& name, const std::string& bytes, const std::string& checkFile,
                        const std::string& checkContent)
    {
        const std::string file = FileUtils::join(server.path(), name);
        vt::test::writeTree(server.path(), {{name, bytes}});
        return Poco::format("%s:%s:%s:%s::%s::false", name, FileTools::md5OfFile(file), checkFile, md5Of(checkContent),
                            std::to_string(bytes.size()));
    }

    std::vector<std::string> tempContent() const
    {
        std::vector<std::string> names;
        Poco::File(temp).list(names);
        return names;
    }

    vt::test::ProductFolder productFolder;
    std::string product;
    std::string temp;
    bool mounted = false;
    Poco::TemporaryFile server;
    vt::test::FatattrStub fatattr;
};

}

TEST_F(SmallDriveTest, APackageThatWouldNotFitIsRefusedAndOneThatLiesIsStopped)
{
    const std::string big(8 * 1024 * 1024, '\0');
    struct Case
    {
        std::string what;
        std::vector<ZipEntry> entries;
        std::string message;
    };
    const Case cases[] = {
        {"declares more than the drive holds", withCompanion("big.bin", big, true), "Not enough free space on the drive for "},
        {"declares little and unpacks to much",
         {ZipEntry("big.bin", big, true, 2000), ZipEntry("big.bin.MD5", md5Of(big))},
         "Error when unpacking the update: "},
    };
    for (const auto& c : cases)
    {
        vt::test::writeTree(product, {{"big.bin", "old"}});
        const std::string line = publish("bomb.zip", zipBytes(c.entries), "big.bin", big);
        vt::test::writeTree(server.path(), {{"vtupdate.info", line + "\n"}});
        const std::string other = vt::test::buildPackage(server.path(), "other.zip", {{"other.txt", "other"}},
                                                         [] { vt::package::PackageBuilder::Options o; o.checkFile = "other.txt"; return o; }())
                                      .line;
        vt::test::writeTree(server.path(), {{"vtupdate.info", line + "\n" + other + "\n"}});

        vt::test::LogCapture log;
        vt::test::FolderUpdater engine(productFolder.paths(), server.path());
        engine.run();
        const auto texts = log.texts();
        EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return t.find(c.message) == 0; }))
            << c.what;
        EXPECT_EQ("old", FileTools::readFile(FileUtils::join(product, "big.bin"))) << c.what;
        EXPECT_EQ("other", FileTools::readFile(FileUtils::join(product, "other.txt")))
            << c.what << ": " << Poco::cat(std::string("\n"), texts.begin(), texts.end());
        // Only the verified package stays, for the next run; nothing unpacked or backed up.
        const std::string folder = FileUtils::join(temp, FileTools::md5OfFile(FileUtils::join(server.path(), "bomb.zip")));
        std::vector<std::string> kept;
        Poco::File(folder).list(kept);
        EXPECT_EQ(std::vector<std::string>{"bomb.zip"}, kept) << c.what;
        EXPECT_EQ(1u, tempContent().size()) << c.what;
        vt::test::removeTree(folder);
        vt::test::removeTree(FileUtils::join(product, "other.txt"));
    }
}

TEST_F(SmallDriveTest, AFailedDownloadLeavesNoEmptyFolder)
{
    std::vector<std::string> lines;
    for (int i = 0; i < 20; ++i)
    {
        lines.push_back(Poco::format("missing%d.zip:%s:x.txt:%s::10::false", i, md5Of("package " + std::to_string(i)),
                                     md5Of("x")));
    }
    std::string descriptor;
    for (const auto& line : lines) descriptor += line + "\n";
    vt::test::writeTree(server.path(), {{"vtupdate.info", descriptor}});
    vt::test::FolderUpdater engine(productFolder.paths(), server.path());
    engine.run();
    EXPECT_TRUE(tempContent().empty()) << tempContent().front();
}
