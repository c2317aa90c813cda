// Packages unpacked while their bytes arrive: every archive layout installs,
// and a package that turns out wrong part-way leaves the drive as before.

#include "support/EngineTest.h"
#include "support/LogCapture.h"
#include "support/SmallDrive.h"
#include "support/TestPackages.h"
#include "support/ZipBytes.h"
#include "vtupdater/SoftwareUpdater.h"
#include "vtutil/Constants.h"
#include "vtutil/storage/FileOperations.h"
#include "vtutil/FileTools.h"
#include "vtutil/FileUtils.h"

#include <Poco/DateTime.h>
#include <Poco/File.h>
#include <Poco/Path.h>
#include <Poco/String.h>
#include <Poco/Zip/Compress.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <sstream>

using vt::test::FileTree;
using vt::test::md5Of;
using vt::test::TestPackage;
using vt::test::ZipEntry;
using vt::test::zipBytes;
using vt::updater::UpdateEntry;
using vt::util::FileUtils;

namespace {

/// Counts the files written into unpack folders; on any thread.
class CountingFileOperations: public vt::util::FileOperations
{
public:
    void writeFile(const std::string& path, const std::function<void(std::ostream&)>& fill) override
    {
        // Counted before the write starts, so a file whose writing is later broken off is
        // included. Downloads and backups stay out of the count because their paths lack the
        // unpack folder.
        if (path.find("/unpack/") != std::string::npos) ++unpacked;
        FileOperations::writeFile(path, fill);
    }

    // Atomic because the unpacking may write from another thread than the one that runs the test.
    std::atomic<int> unpacked{0};
};

/// Calls a function at every move of a replaced file into the backup, then moves it.
class BackupWatchingFileOperations: public vt::util::FileOperations
{
public:
    void rename(const std::string& source, const std::string& destination) override
    {
        if (destination.find("/backup/") != std::string::npos)
        {
            ++backupMoves;
            if (onBackupMove) onBackupMove();
        }
        FileOperations::rename(source, destination);
    }

    std::function<void()> onBackupMove;
    int backupMoves = 0;
};

/// Fills the drive just before the first unpacked file is written, as another
/// program may once the unpacking has measured the free space.
class DriveFillingFileOperations: public vt::util::FileOperations
{
public:
    explicit DriveFillingFileOperations(const vt::test::SmallDrive& drive): drive(drive) {}

    void writeFile(const std::string& path, const std::function<void(std::ostream&)>& fill) override
    {
        if (!filled && path.find("/unpack/") != std::string::npos)
        {
            drive.fill();
            filled = true;
        }
        FileOperations::writeFile(path, fill);
    }

private:
    const vt::test::SmallDrive& drive;
    bool filled = false;
};

// Counts how a run ended and passes progress on to the test. It cancels nothing by itself: a test
// that wants that sets whenProgress to a function calling the engine's cancel().
class CancellingListener: public vt::updater::UpdaterListener
{
public:
    void onProgress(int percent) override
    {
        if (whenProgress) whenProgress(percent);
    }
    void onFinished() override { ++finished; }
    void onError(int) override { ++errors; }

    std::function<void(int)> whenProgress;
    int finished = 0;
    int errors = 0;
};

using vt::test::noise;

/// Larger than the 256 KiB blocks the package travels in.
const std::size_t BIG = 700 * 1024;

// Stored, these files come to about 1,375,000 bytes, a little over five blocks of 256 KiB, so
// unpacking has work to do well before the last byte arrives. The nested folders make the install
// create directories as well as files.
const FileTree GAME = {{"big.bin", noise(BIG)},
                       {"bin/game.jar", "game, version 2"},
                       {"data/second.bin", noise(BIG / 2)},
                       {"data/levels/one.txt", std::string(300000, 'x')},
                       {"readme.txt", "read me 2"}};

/// A zip written as a stream (sizes and digests after each entry's data),
/// with every file stored or every file deflated, and a companion beside each.
std::string streamedZip(const FileTree& tree, bool deflate)
{
    std::ostringstream out;
    // The false says that the output cannot be seeked, so the writer cannot go back to fill in an
    // entry's header and has to put sizes and checksums after the data.
    Poco::Zip::Compress zip(out, false);
    const auto method = deflate ? Poco::Zip::ZipCommon::CM_DEFLATE : Poco::Zip::ZipCommon::CM_STORE;
    for (const auto& file : tree)
    {
        std::istringstream content(file.second);
        zip.addFile(content, Poco::DateTime(), Poco::Path(file.first), method);
        // The companion follows its file directly, so a reader going through the stream meets the
        // content before the digest it is to be checked against.
        std::istringstream digest(md5Of(file.second));
        zip.addFile(digest, Poco::DateTime(), Poco::Path(file.first + vt::MD5_SUFFIX), method);
    }
    // Closing writes the central directory, so it has to come before the text is taken from the
    // stream; otherwise the archive would lack its end.
    zip.close();
    return out.str();
}

/// A stored zip, sizes in the headers, a companion beside each file.
std::vector<ZipEntry> storedEntries(const FileTree& tree)
{
    std::vector<ZipEntry> entries;
    for (const auto& file : tree)
    {
        entries.emplace_back(file.first, file.second);
        entries.emplace_back(file.first + vt::MD5_SUFFIX, md5Of(file.second));
    }
    return entries;
}

/// Engines over a local folder, which writes into the engine's package
/// stream in chunks of 4096 bytes, as the network source does.
class StreamedInstallTest: public vt::test::EngineTest
{
protected:
    /// Publishes the archive's bytes as game.zip with its descriptor, whose
    /// package digest is packageMd5 when given, the archive's own otherwise.
    TestPackage publishGame(const std::string& bytes, const std::string& checkFile, const std::string& checkContent,
                            const std::string& packageMd5 = "")
    {
        TestPackage package = publishBytes("game.zip", bytes, checkFile, md5Of(checkContent));
        if (!packageMd5.empty()) package.line = vt::test::withField(package.line, 2, packageMd5);
        writeDescriptor({package.line});
        return package;
    }

    bool productHolds(const FileTree& tree) const
    {
        for (const auto& file : tree)
        {
            if (productFile(file.first) != file.second) return false;
        }
        return true;
    }
};

}

TEST_F(StreamedInstallTest, EveryArchiveLayoutInstallsWhileArrivingAndFromAKeptFile)
{
    struct Case
    {
        std::string what;
        std::string bytes;
    };
    std::vector<Case> cases = {
        {"stored, sizes in the headers", ""},
        {"deflated, as the packaging tool writes it", ""},
        {"written as a stream, deflated", streamedZip(GAME, true)},
        {"written as a stream, stored", streamedZip(GAME, false)},
    };
    cases[0].bytes = zipBytes(storedEntries(GAME));
    cases[1].bytes = vt::util::FileTools::readFile(publish("built.zip", GAME, optionsFor("bin/game.jar")).file);
    for (const auto& c : cases)
    {
        // Received and unpacked at once; then the same package kept from an
        // earlier run and read back from its file.
        for (const bool kept : {false, true})
        {
            const TestPackage package = publishGame(c.bytes, "bin/game.jar", GAME.at("bin/game.jar"));
            vt::test::writeTree(product, {{"big.bin", "old"}, {"readme.txt", "old"}});
            if (kept)
            {
                vt::test::writeTree(packageFolder(package), {{"game.zip", c.bytes}});
                recordKept(package, "game.zip");
            }
            CancellingListener events;
            vt::test::LogCapture log;
            newEngine(&events)->run();
            const auto texts = log.texts();
            EXPECT_TRUE(productHolds(GAME)) << c.what << (kept ? ", kept" : "") << ": "
                                            << Poco::cat(std::string("\n"), texts.begin(), texts.end());
            EXPECT_FALSE(Poco::File(FileUtils::join(product, "big.bin.MD5")).exists()) << c.what;
            EXPECT_TRUE(tempContent().empty()) << c.what << (kept ? ", kept" : "");
            EXPECT_EQ(kept, log.has(Poco::Message::PRIO_DEBUG, "Already downloaded file game.zip")) << c.what;
            EXPECT_EQ(0, events.errors) << c.what;
            TearDown();
        }
    }
}

TEST_F(StreamedInstallTest, APackageFoundWrongAfterPartOfItWasUnpackedLeavesTheDriveAsBefore)
{
    const FileTree old = {{"big.bin", "old big"}, {"a.txt", "old a"}};
    FileTree wrongCompanion = GAME;
    wrongCompanion["a.txt"] = "new a";
    std::vector<ZipEntry> entries = storedEntries(wrongCompanion);
    for (auto& entry : entries)
    {
        if (entry.name == "a.txt.MD5") entry.content = md5Of("something else");
    }
    const std::string mismatched = zipBytes(entries);
    const std::string good = zipBytes(storedEntries(GAME));

    struct Case
    {
        std::string what;
        std::string bytes;
        std::string packageMd5;  ///< the descriptor's, when not the archive's own
        std::string message;
        bool packageKept;
    };
    const Case cases[] = {
        {"the package's digest is wrong", good, md5Of("another package"), "Error: Incorrect md5 for downloaded file ",
         false},
        {"a companion does not match its file", mismatched, "", "MD5 error when unpacking the update", true},
    };
    for (const auto& c : cases)
    {
        vt::test::writeTree(product, old);
        const TestPackage package = publishGame(c.bytes, "bin/game.jar", GAME.at("bin/game.jar"), c.packageMd5);
        auto engine = newEngine();
        Poco::SharedPtr<CountingFileOperations> counting(new CountingFileOperations);
        engine->setFileOperations(counting);
        vt::test::LogCapture log;
        engine->run();

        EXPECT_TRUE(vt::test::anyStartsWith(log.texts(), c.message)) << c.what;
        EXPECT_GT(counting->unpacked.load(), 0) << c.what << ": files were unpacked before the fault was known";
        EXPECT_TRUE(productHolds(old)) << c.what;
        EXPECT_FALSE(Poco::File(FileUtils::join(product, "bin")).exists()) << c.what;
        EXPECT_FALSE(Poco::File(FileUtils::join(packageFolder(package), "unpack")).exists()) << c.what;
        EXPECT_EQ(c.packageKept, Poco::File(engine->packageFolder(UpdateEntry(package.line)).packageFile()).exists()) << c.what;
        EXPECT_EQ(c.packageKept ? 1u : 0u, tempContent().size()) << c.what;
        TearDown();
    }
}

TEST_F(StreamedInstallTest, ACancelInTheMiddleOfAStreamedUnpackChangesNothingAndTheNextRunInstalls)
{
    const FileTree old = {{"big.bin", "old big"}, {"readme.txt", "old readme"}};
    vt::test::writeTree(product, old);
    const std::string bytes = zipBytes(storedEntries(GAME));
    const TestPackage package = publishGame(bytes, "bin/game.jar", GAME.at("bin/game.jar"));

    CancellingListener events;
    auto engine = newEngine(&events);
    Poco::SharedPtr<CountingFileOperations> counting(new CountingFileOperations);
    engine->setFileOperations(counting);
    // Half-way: a block or more has gone to the unpacking.
    events.whenProgress = [&engine](int percent) {
        if (percent >= 50) engine->cancel();
    };
    engine->run();

    EXPECT_GT(counting->unpacked.load(), 0);
    EXPECT_EQ(0, events.finished);
    EXPECT_TRUE(productHolds(old));
    EXPECT_FALSE(Poco::File(FileUtils::join(product, "bin")).exists());
    EXPECT_FALSE(Poco::File(FileUtils::join(packageFolder(package), "unpack")).exists());
    const Poco::File partial(engine->packageFolder(UpdateEntry(package.line)).packageFile());
    ASSERT_TRUE(partial.exists());
    EXPECT_LT(partial.getSize(), bytes.size());

    newEngine()->run();
    EXPECT_TRUE(productHolds(GAME));
    EXPECT_TRUE(tempContent().empty());
}

TEST_F(StreamedInstallTest, ACancelDuringTheBackupStopsAtTheNextFileAndKeepsThePackage)
{
    // Every file of the package replaces one: the backup has several to move aside.
    const FileTree old = {{"big.bin", "old big"}, {"bin/game.jar", "old jar"}, {"data/second.bin", "old second"}};
    vt::test::writeTree(product, old);
    const TestPackage package = publishGame(zipBytes(storedEntries(GAME)), "bin/game.jar", GAME.at("bin/game.jar"));

    CancellingListener events;
    auto engine = newEngine(&events);
    Poco::SharedPtr<BackupWatchingFileOperations> watching(new BackupWatchingFileOperations);
    engine->setFileOperations(watching);
    // The player cancels while the first file is moved into the backup.
    watching->onBackupMove = [&engine]() { engine->cancel(); };
    vt::test::LogCapture log;
    engine->run();

    EXPECT_EQ(1, watching->backupMoves);
    EXPECT_TRUE(productHolds(old));
    EXPECT_EQ(0, events.errors);
    EXPECT_FALSE(vt::test::anyStartsWith(log.texts(), "Error applying update"));
    EXPECT_TRUE(Poco::File(engine->packageFolder(UpdateEntry(package.line)).packageFile()).exists())
        << "the package is kept for the next run";

    newEngine()->run();
    EXPECT_TRUE(productHolds(GAME));
    EXPECT_TRUE(tempContent().empty());
}

TEST_F(StreamedInstallTest, ADriveThatFillsUpDuringTheUnpackingIsNamedInTheLogAndChangesNothing)
{
    // Each package travels in a single block, written whole before anything
    // of it is unpacked.
    struct Case
    {
        std::string what;
        std::string content;
    };
    const Case cases[] = {
        {"a file written in large pieces", noise(100 * 1024)},
        {"a file gathered and written when it is closed", "a few bytes"},
    };
    for (const auto& c : cases)
    {
        const FileTree old = {{"a.bin", "old a"}};
        vt::test::writeTree(product, old);
        publishGame(zipBytes(storedEntries({{"a.bin", c.content}})), "a.bin", c.content);
        {
            // The temporary folder on a small drive.
            Poco::File(paths.tempDir).createDirectories();
            const vt::test::SmallDrive drive(paths.tempDir, "1m");
            if (!drive.mounted()) GTEST_SKIP() << "cannot mount a small file system here (needs root)";
            auto engine = newEngine();
            engine->setFileOperations(new DriveFillingFileOperations(drive));
            vt::test::LogCapture log;
            engine->run();

            const auto texts = log.texts();
            EXPECT_EQ(1, std::count_if(texts.begin(), texts.end(), [](const std::string& t) {
                          return t.find("Error when unpacking the update: ") == 0
                                 && t.find("No space left on device") != std::string::npos;
                      })) << c.what << ":\n" << Poco::cat(std::string("\n"), texts.begin(), texts.end());
            EXPECT_TRUE(productHolds(old)) << c.what;
        }
        TearDown();
    }
}

TEST_F(StreamedInstallTest, TheFilesAPackageReplacesTakeNoRoomOnTheDriveForTheirBackup)
{
    // The whole product on a 4 MiB drive (a twentieth kept free): a 1.6 MiB
    // file replaced by another of that size fits, as the old one is only
    // moved aside; counting a copy of it as well would refuse the package.
    const vt::test::SmallDrive drive(product, "4m");
    if (!drive.mounted()) GTEST_SKIP() << "cannot mount a small file system here (needs root)";
    const std::string oldContent(1600 * 1024, 'o');
    const std::string newContent(1600 * 1024, 'n');
    vt::test::writeTree(product, {{"game/big.bin", oldContent}});
    const TestPackage package = publish("game.zip", {{"big.bin", newContent}}, optionsFor("big.bin", "game"));
    writeDescriptor({package.line});
    vt::test::LogCapture log;

    newEngine()->run();

    const auto texts = log.texts();
    EXPECT_FALSE(vt::test::anyStartsWith(texts, "Not enough free space on the drive for "))
        << Poco::cat(std::string("\n"), texts.begin(), texts.end());
    EXPECT_TRUE(productFile("game/big.bin") == newContent);
    EXPECT_TRUE(tempContent().empty());
    emptyProduct();
}
