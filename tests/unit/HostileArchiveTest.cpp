// Package archives made to break the unpacking: refused, with nothing
// outside the unpack folder and no file longer than it declares, however the
// bytes arrive; and never allowed to fill the drive.

#include "support/EngineTest.h"
#include "support/LogCapture.h"
#include "support/SmallDrive.h"
#include "support/TestPackages.h"
#include "support/ZipBytes.h"
#include "vtupdater/unpack/OnePassReader.h"
#include "vtutil/storage/FileOperations.h"
#include "vtutil/FileTools.h"
#include "vtutil/FileUtils.h"

#include <Poco/DateTime.h>
#include <Poco/DirectoryIterator.h>
#include <Poco/Error.h>
#include <Poco/File.h>
#include <Poco/Format.h>
#include <Poco/String.h>
#include <Poco/Path.h>
#include <Poco/TemporaryFile.h>
#include <Poco/Zip/Compress.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <sstream>

using vt::test::md5Of;
using vt::test::TestPackage;
using vt::test::ZipEntry;
using vt::test::zipBytes;
using vt::updater::OnePassReader;
using vt::updater::UnpackResult;
using vt::util::FileUtils;
using vt::util::FileTools;

namespace {

/// A file with its companion, as every package holds them.
std::vector<ZipEntry> withCompanion(const std::string& name, const std::string& content, bool deflate = false)
{
    return {ZipEntry(name, content, deflate), ZipEntry(name + ".MD5", md5Of(content))};
}

/// The entries stored as a stream writes them: sizes and CRC only after the
/// data, so that only the directory says where each entry ends.
/// The entries with their sizes given by zip64 fields, as a writer of large
/// archives may give them.
std::vector<ZipEntry> zip64Sized(std::vector<ZipEntry> entries)
{
    for (auto& entry : entries)
    {
        const std::string packed = entry.deflate ? vt::test::deflateRaw(entry.content) : entry.content;
        entry.sizesInExtra = true;
        entry.extra = vt::test::zip64Field({entry.content.size(), packed.size()});
    }
    return entries;
}

std::string storedAsAStream(const std::vector<ZipEntry>& entries)
{
    std::ostringstream out;
    Poco::Zip::Compress zip(out, false);
    for (const auto& entry : entries)
    {
        std::istringstream content(entry.content);
        zip.addFile(content, Poco::DateTime(), Poco::Path(entry.name), Poco::Zip::ZipCommon::CM_STORE);
    }
    zip.close();
    return out.str();
}

/// The archive with the local header offset of its first directory record moved on by one.
std::string firstEntryMisplaced(std::string bytes)
{
    const std::size_t record = bytes.find("PK\x01\x02");
    bytes[record + 42] = static_cast<char>(bytes[record + 42] + 1);
    return bytes;
}

/// The regular files below folder, by path relative to it, with their sizes.
void listFiles(const std::string& folder, const std::string& prefix, std::map<std::string, Poco::UInt64>& found)
{
    for (Poco::DirectoryIterator it(folder), end; it != end; ++it)
    {
        if (it->isDirectory()) listFiles(it->path(), prefix + it.name() + "/", found);
        else found[prefix + it.name()] = it->getSize();
    }
}

/// A package's folder as the engine lays it out: the package file, its
/// unpack folder, and an empty folder standing for the product.
class StreamedReception: public ::testing::Test
{
protected:
    void SetUp() override
    {
        Poco::File(target).createDirectories();
        Poco::File(unpackFolder).createDirectories();
    }

    /// Receives the archive as the engine receives a package: written into
    /// the package's stream in pieces of `block` bytes that also reach the
    /// unpacking in blocks of that size (0: all at once, in the engine's own
    /// blocks), then judged.
    UnpackResult receive(const std::string& bytes, std::size_t block)
    {
        // Emptied, not made anew: a thousand runs would wait on the drive for nothing.
        std::vector<std::string> left;
        Poco::File(unpackFolder).list(left);
        for (const auto& name : left) files.deleteIfExists(FileUtils::join(unpackFolder, name));
        // Block 0: the engine's own block size.
        const auto package = block == 0 ? std::make_unique<OnePassReader>(packageFile, unpackFolder, files)
                                        : std::make_unique<OnePassReader>(packageFile, unpackFolder, files, block);
        std::ostream& out = package->receive();
        const std::size_t piece = block == 0 ? bytes.size() : block;
        for (std::size_t at = 0; at < bytes.size(); at += piece)
        {
            out.write(bytes.data() + at, static_cast<std::streamsize>(std::min(piece, bytes.size() - at)));
        }
        EXPECT_EQ(md5Of(bytes), package->endReceiving());
        const std::atomic<bool> cancelled{false};
        return package->verifyUnpackedFiles(cancelled);
    }

    std::map<std::string, Poco::UInt64> unpacked() const
    {
        std::map<std::string, Poco::UInt64> found;
        listFiles(unpackFolder, "", found);
        return found;
    }

    /// Whatever the archive held, only these three are in its package's folder.
    bool onlyTheUnpackFolderChanged() const
    {
        std::vector<std::string> names, inTarget;
        Poco::File(scratch.path()).list(names);
        std::sort(names.begin(), names.end());
        Poco::File(target).list(inTarget);
        return names == std::vector<std::string>{"game.zip", "product", "unpack"} && inTarget.empty();
    }

    Poco::TemporaryFile scratch;
    const std::string packageFile = FileUtils::join(scratch.path(), "game.zip");
    const std::string unpackFolder = FileUtils::join(scratch.path(), "unpack");
    const std::string target = FileUtils::join(scratch.path(), "product");
    vt::util::FileOperations files;
};

/// Block sizes 1 to 64, and 0 for the whole archive at once.
const std::size_t SMALLEST_BLOCKS = 64;

std::string problemsOf(const UnpackResult& result)
{
    return Poco::cat(std::string("\n"), result.problems.begin(), result.problems.end());
}

}

TEST_F(StreamedReception, HostileArchivesAreRefusedWithNothingOutsideTheUnpackFolderNorBeyondItsSize)
{
    const auto good = withCompanion("a.txt", "content of a", true);
    std::vector<ZipEntry> hidden = good;
    const auto hiddenFile = withCompanion("hidden.txt", "not in the directory");
    hidden.insert(hidden.begin() + 1, hiddenFile.begin(), hiddenFile.end());
    hidden[1].inDirectory = false;
    hidden[2].inDirectory = false;
    std::vector<ZipEntry> renamedLocally = good;
    renamedLocally[0].localName = "b.txt";
    const std::string bomb(4 * 1024 * 1024, '\0');
    const std::string goodBytes = zipBytes(good);
    const Poco::UInt64 goodDirectorySize = goodBytes.size() - 22 - goodBytes.find("PK\x01\x02");
    // Sizes that only a zip64 field gives, with that field damaged.
    const auto zip64 = [&good](const std::string& extra) {
        std::vector<ZipEntry> entries = good;
        entries[0].sizesInExtra = true;
        entries[0].extra = extra;
        return entries;
    };
    const std::string sizes = vt::test::zip64Field({12, 12});

    struct Case
    {
        std::string what;
        std::vector<ZipEntry> entries;  ///< what the archive declares
        std::string bytes;
        std::string problem;            ///< what the refusal says
    };
    const auto hostile = [](const std::string& why) { return "Damaged or hostile archive: " + why; };
    const auto pair = [](const std::string& name, const std::string& content) { return withCompanion(name, content); };
    const auto both = [](std::vector<ZipEntry> first, const std::vector<ZipEntry>& second) {
        first.insert(first.end(), second.begin(), second.end());
        return first;
    };
    std::vector<Case> cases = {
        {"an empty name", pair("", "x"), "", hostile("unsafe entry name")},
        {"a name that climbs out", pair("../a.txt", "x"), "", hostile("unsafe entry name")},
        {"an absolute name", pair(FileUtils::join(scratch.path(), "a.txt"), "x"), "", hostile("unsafe entry name")},
        {"an empty path component", pair("dir//a.txt", "x"), "", hostile("unsafe entry name")},
        {"a name with a control character", pair("a\n.txt", "x"), "", hostile("unsafe entry name")},
        {"the same name twice", both(pair("a.txt", "x"), pair("a.txt", "y")), "", hostile("entry name occurs twice")},
        {"a file where a folder must be", both(pair("a", "x"), pair("a/b.txt", "y")), "",
         "A file is in the way of the folder"},
        {"a folder where a file must be", both(pair("a/b.txt", "x"), pair("a", "y")), "",
         "File access error: " + Poco::Error::getMessage(EISDIR)},
        {"a streamed entry the directory places elsewhere", good, firstEntryMisplaced(storedAsAStream(good)),
         hostile("local headers disagree with the directory")},
        {"a local header naming another entry", renamedLocally, "", hostile("local headers disagree with the directory")},
        {"an entry outside the directory", hidden, "", hostile("local headers disagree with the directory")},
        {"a zip64 record claiming a billion entries", good, vt::test::zip64Bytes(good, 1u << 30, 1ull << 40),
         hostile("directory does not end where its end record starts")},
        {"a zip64 record claiming a huge directory", good, vt::test::zip64Bytes(good, 2, 1ull << 30),
         hostile("directory does not end where its end record starts")},
        {"zip64 records whose figures the end record contradicts", good,
         vt::test::zip64Bytes(good, 3, goodDirectorySize, false), hostile("zip64 end record disagrees with the end record")},
        {"zip64 sizes missing", zip64(""), "", hostile("zip64 values missing")},
        {"two zip64 fields", zip64(sizes + sizes), "", hostile("two zip64 fields")},
        {"a zip64 field too short", zip64(vt::test::zip64Field({12})), "", hostile("zip64 field too short")},
        {"an extra field running past its record", zip64(sizes.substr(0, 2) + std::string("\xFF\x00", 2) + sizes.substr(4)),
         "", hostile("extra field runs past its record")},
        {"a size far beyond what deflate can give",
         {ZipEntry("a.txt", "x", true, 0x7FFFFFFF), ZipEntry("a.txt.MD5", md5Of("x"))}, "",
         hostile("declared size impossible for its packed size")},
        {"an entry that unpacks to more than it declares",
         {ZipEntry("bomb.bin", bomb, true, 1000), ZipEntry("bomb.bin.MD5", md5Of(bomb))}, "",
         hostile("entry unpacks to more than it declares")},
        {"a truncated archive", good, zipBytes(good).substr(0, 60), hostile("archive ends early")},
        {"no archive at all", {}, "<html>Not found</html>", hostile("data outside the entries of the directory")},
    };
    for (auto& c : cases)
    {
        if (c.bytes.empty()) c.bytes = zipBytes(c.entries);
    }

    for (const auto& c : cases)
    {
        std::map<std::string, Poco::UInt64> declared;
        for (const auto& entry : c.entries)
        {
            const Poco::UInt64 size =
                entry.declaredSize >= 0 ? static_cast<Poco::UInt64>(entry.declaredSize) : entry.content.size();
            declared[entry.name] = size;
            // A local header's own name is unpacked before the directory is seen.
            if (!entry.localName.empty()) declared[entry.localName] = size;
        }
        for (std::size_t block = 0; block <= SMALLEST_BLOCKS; ++block)
        {
            const UnpackResult result = receive(c.bytes, block);
            EXPECT_FALSE(result.verified) << c.what << ", blocks of " << block;
            EXPECT_NE(std::string::npos, problemsOf(result).find(c.problem))
                << c.what << ", blocks of " << block << ": " << problemsOf(result);
            EXPECT_TRUE(onlyTheUnpackFolderChanged()) << c.what << ", blocks of " << block;
            for (const auto& file : unpacked())
            {
                ASSERT_EQ(1u, declared.count(file.first)) << c.what << ", blocks of " << block << ": " << file.first;
                EXPECT_LE(file.second, declared.at(file.first)) << c.what << ", blocks of " << block << ": " << file.first;
            }
        }
    }
}

TEST_F(StreamedReception, SoundArchivesPassHoweverTheirBytesArrive)
{
    const auto good = withCompanion("a.txt", "content of a", true);
    const std::string plain = zipBytes(good);
    const std::string directoryStart = "PK\x01\x02";
    struct Case
    {
        std::string what;
        std::string bytes;
    };
    const Case cases[] = {
        {"a plain archive", plain},
        {"a sane zip64 record", vt::test::zip64Bytes(good, 2, plain.size() - 22 - plain.find(directoryStart))},
        // As POCO writes a package with a file of 4 GiB or more.
        {"zip64 records beside an end record with figures of its own",
         vt::test::zip64Bytes(good, 2, plain.size() - 22 - plain.find(directoryStart), false)},
        {"an archive stored as a stream", storedAsAStream(good)},
        {"sizes given by zip64 fields", zipBytes(zip64Sized(good))},
    };
    for (const auto& c : cases)
    {
        for (std::size_t block = 0; block <= SMALLEST_BLOCKS; ++block)
        {
            const UnpackResult result = receive(c.bytes, block);
            EXPECT_TRUE(result.verified) << c.what << ", blocks of " << block << ": " << problemsOf(result);
            ASSERT_EQ(1u, result.files.size()) << c.what << ", blocks of " << block;
            EXPECT_EQ("a.txt", result.files[0].name);
            EXPECT_EQ(md5Of("content of a"), result.files[0].md5.hex());
            EXPECT_EQ("content of a", FileTools::readFile(FileUtils::join(unpackFolder, "a.txt"))) << c.what;
            EXPECT_TRUE(onlyTheUnpackFolderChanged()) << c.what;
        }
    }
}

namespace {

/// The engine's fixture with a small drive for the temporary folder.
class SmallDriveTest: public vt::test::EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        Poco::File(paths.tempDir).createDirectories();
        drive = std::make_unique<vt::test::SmallDrive>(paths.tempDir, "1m");
        if (!drive->mounted())
        {
            GTEST_SKIP() << "cannot mount a small file system here (needs root): the small-drive cases are not run";
        }
    }

    void TearDown() override
    {
        drive.reset();
        EngineTest::TearDown();
    }

    std::unique_ptr<vt::test::SmallDrive> drive;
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
        /// What stays of the package for the next run.
        std::vector<std::string> kept;
    };
    const Case cases[] = {
        // Kept, it would hold the room the drive lacks for it.
        {"declares more than the drive holds", withCompanion("big.bin", big, true), "Not enough free space on the drive for ",
         {}},
        {"declares little and unpacks to much",
         {ZipEntry("big.bin", big, true, 2000), ZipEntry("big.bin.MD5", md5Of(big))},
         "Error when unpacking the update: ", {"bomb.zip", "bomb.zip.kept"}},
    };
    for (const auto& c : cases)
    {
        vt::test::writeTree(product, {{"big.bin", "old"}});
        const TestPackage bomb = publishBytes("bomb.zip", zipBytes(c.entries), "big.bin", md5Of(big));
        const TestPackage other = publish("other.zip", {{"other.txt", "other"}}, optionsFor("other.txt"));
        writeDescriptor({bomb.line, other.line});

        vt::test::LogCapture log;
        newEngine()->run();
        const auto texts = log.texts();
        EXPECT_TRUE(vt::test::anyStartsWith(texts, c.message)) << c.what;
        EXPECT_EQ("old", productFile("big.bin")) << c.what;
        EXPECT_EQ("other", productFile("other.txt"))
            << c.what << ": " << Poco::cat(std::string("\n"), texts.begin(), texts.end());
        // At most the verified package stays; nothing unpacked or backed up.
        const std::string folder = packageFolder(bomb);
        std::vector<std::string> kept;
        if (Poco::File(folder).exists()) Poco::File(folder).list(kept);
        std::sort(kept.begin(), kept.end());
        EXPECT_EQ(c.kept, kept) << c.what;
        EXPECT_EQ(c.kept.empty() ? 0u : 1u, tempContent().size()) << c.what;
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
    writeDescriptor(lines);
    newEngine()->run();
    EXPECT_TRUE(tempContent().empty()) << tempContent().front();
}
