// Install records that a damaged drive or another program left in the
// temporary folder: the reader refuses them, and the next start drops them
// with a warning, leaves the product alone, and the update goes on. Nothing
// of the product moves before a record is whole on the drive, so a record
// that is not whole was never relied on.

#include "support/EngineTest.h"
#include "support/FolderUpdater.h"
#include "support/LogCapture.h"
#include "support/TestPackages.h"
#include "vtupdater/install/InstallRecord.h"
#include "vtutil/storage/FileOperations.h"
#include "vtutil/FileTools.h"
#include "vtutil/FileUtils.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/String.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using vt::test::md5Of;
using vt::test::writeTree;
using vt::updater::FileDigest;
using vt::updater::InstallRecord;
using vt::util::FileTools;
using vt::util::FileUtils;

namespace {

const std::string PACKAGE_MD5 = md5Of("the interrupted package");

/// The record of an installation of two files into "lib", as the engine writes it.
std::string soundRecord()
{
    InstallRecord record;
    record.packageName = "game.zip";
    record.packageMd5 = PACKAGE_MD5;
    record.targetDir = "lib";
    record.files = {{"a.txt", FileDigest::ofHex(md5Of("new a")), true}, {"sub/b.txt", FileDigest::ofHex(md5Of("new b")), false}};
    record.files[0].size = 5;
    record.files[0].crc32 = 4000000000u;
    std::ostringstream out;
    record.write(out);
    return out.str();
}

/// The record's lines as the versions before sizes wrote them.
std::string bodyWithoutSizes(const std::string& header, const std::string& secondKind = "add")
{
    return header + "\npackage game.zip\nfolder " + PACKAGE_MD5 + "\ntarget lib\nfile " + md5Of("new a")
           + " replace a.txt\nfile " + md5Of("new b") + " " + secondKind + " sub/b.txt\n";
}

/// The body with the digest of its text and the last line.
std::string withDigest(const std::string& body)
{
    return body + "digest " + md5Of(body) + "\nend\n";
}

/// The text with its first occurrence of from replaced.
std::string replacedOnce(std::string text, const std::string& from, const std::string& to);

/// The same record as the first version of the program wrote it: without sizes or digest line.
std::string earlierFormRecord()
{
    return bodyWithoutSizes("vantorel-install 1") + "end\n";
}

/// As the second version wrote it: with its digest, without sizes.
std::string secondFormRecord(const std::string& secondKind = "add")
{
    return withDigest(bodyWithoutSizes("vantorel-install 2", secondKind));
}

/// The text with its first occurrence of from replaced.
std::string replacedOnce(std::string text, const std::string& from, const std::string& to)
{
    const std::size_t at = text.find(from);
    if (at == std::string::npos) throw Poco::NotFoundException("No such part of the record", from);
    return text.replace(at, from.size(), to);
}

struct Damage
{
    std::string what;
    std::string text;
};

/// Records that are not what an installation of this program wrote.
std::vector<Damage> damagedRecords()
{
    const std::string sound = soundRecord();
    const std::string header = "vantorel-install 4\n";
    const std::string package = "package game.zip\n";
    const std::string folder = "folder " + PACKAGE_MD5 + "\n";
    const std::string firstFile = "file " + md5Of("new a") + " 5 4000000000 replace a.txt\n";
    const std::string body = sound.substr(0, sound.find("digest "));
    return {
        {"an empty file", ""},
        {"the first line of another version", replacedOnce(sound, header, "vantorel-install 5\n")},
        {"the third form's first line over a partial package",
         withDigest(replacedOnce(body, header, "vantorel-install 3\n"))},
        {"a partial package's digest that is no digest", withDigest(replacedOnce(body, "parts \n", "parts ../x\n"))},
        {"no line for the partial package", withDigest(replacedOnce(body, "parts \n", ""))},
        {"an unchanged file that climbs out",
         withDigest(replacedOnce(body, "file ", "same " + md5Of("kept") + " 4 7 ../kept.txt\nfile "))},
        {"an unchanged file without its CRC-32",
         withDigest(replacedOnce(body, "file ", "same " + md5Of("kept") + " 4 kept.txt\nfile "))},
        {"the second form's first line over sizes", withDigest(replacedOnce(body, header, "vantorel-install 2\n"))},
        {"a size that is no number", withDigest(replacedOnce(body, " 5 4000000000 ", " 5x 4000000000 "))},
        {"a CRC-32 beyond 32 bits", withDigest(replacedOnce(body, " 4000000000 ", " 4294967296 "))},
        {"no size", withDigest(replacedOnce(body, " 5 4000000000 ", " 4000000000 "))},
        {"a removal in the form without sizes", secondFormRecord("remove")},
        {"an unknown kind of list", withDigest(replacedOnce(body, " add sub/b.txt", " keep-list sub/b.txt"))},
        {"the earlier form's first line over a digested body", replacedOnce(sound, header, "vantorel-install 1\n")},
        {"a file's name changed under its digest", replacedOnce(sound, " replace a.txt", " replace c.txt")},
        {"stale bytes in its first sector", "vantorel-install 4\npackage other.zip\n" + sound.substr(38)},
        {"no digest line", replacedOnce(sound, sound.substr(sound.find("digest "), 40), "")},
        {"another program's file", "#!/bin/sh\nexit 0\n"},
        {"line ends of another system", Poco::replace(sound, "\n", "\r\n")},
        {"the first line elsewhere", replacedOnce(replacedOnce(sound, header, ""), package, package + header)},
        {"package and folder swapped", replacedOnce(replacedOnce(sound, package, ""), folder, folder + package)},
        {"the last line before the files", replacedOnce(replacedOnce(sound, "end\n", ""), firstFile, "end\n" + firstFile)},
        {"a package name that climbs out", replacedOnce(sound, "package game.zip", "package ../game.zip")},
        {"a folder that is no digest", replacedOnce(sound, "folder " + PACKAGE_MD5, "folder ../../home")},
        {"a target that climbs out", replacedOnce(sound, "target lib", "target lib/../..")},
        {"an absolute target", replacedOnce(sound, "target lib", "target /etc")},
        {"a file that climbs out", replacedOnce(sound, " add sub/b.txt", " add sub/../../../b.txt")},
        {"an absolute file", replacedOnce(sound, " replace a.txt", " replace /etc/passwd")},
        {"a folder as a file", replacedOnce(sound, " add sub/b.txt", " add sub/")},
        {"an unknown kind of change", replacedOnce(sound, " add ", " move ")},
        {"a digest in capitals", replacedOnce(sound, md5Of("new a"), Poco::toUpper(md5Of("new a")))},
        {"cut after its first line", sound.substr(0, header.size())},
        {"cut inside a file's name", sound.substr(0, sound.find(" add sub/b") + 8)},
        {"cut before its last line", sound.substr(0, sound.size() - 4)},
    };
}

}

TEST(InstallRecord, DamagedOrForeignRecordsAreRefused)
{
    const std::string sound = soundRecord();
    // The earlier forms had no sizes, the first no digest line; a record they left is still read.
    for (const auto& earlier : {earlierFormRecord(), secondFormRecord()})
    {
        const InstallRecord read = InstallRecord::fromText(earlier);
        ASSERT_EQ(2u, read.files.size());
        EXPECT_TRUE(read.files[0].replaces);
        EXPECT_EQ(md5Of("new b"), read.files[1].md5.hex());
    }
    const InstallRecord read = InstallRecord::fromText(sound);
    EXPECT_EQ("game.zip", read.packageName);
    EXPECT_EQ(PACKAGE_MD5, read.packageMd5);
    EXPECT_EQ("lib", read.targetDir);
    ASSERT_EQ(2u, read.files.size());
    EXPECT_EQ(5u, read.files[0].size);
    EXPECT_EQ(4000000000u, read.files[0].crc32);
    EXPECT_EQ("sub/b.txt", read.files[1].name);
    EXPECT_FALSE(read.files[1].replaces);

    // Each kind of change reads back as written.
    for (const bool list : {false, true})
    {
        for (const std::string kind : {"add", "replace", "remove"})
        {
            InstallRecord record = read;
            record.files[1].listOfFiles = list;
            record.files[1].removes = kind == "remove";
            record.files[1].replaces = kind != "add";
            std::ostringstream out;
            record.write(out);
            const auto file = InstallRecord::fromText(out.str()).files[1];
            EXPECT_EQ(list, file.listOfFiles) << kind;
            EXPECT_EQ(kind == "remove", file.removes) << kind;
            EXPECT_EQ(kind != "add", file.replaces) << kind;
        }
    }

    // The third form had no partial package nor unchanged files; its records are still read.
    const std::string body = sound.substr(0, sound.find("digest "));
    const InstallRecord third = InstallRecord::fromText(
        withDigest(replacedOnce(replacedOnce(body, "vantorel-install 4\n", "vantorel-install 3\n"), "parts \n", "")));
    EXPECT_EQ(2u, third.files.size());
    EXPECT_TRUE(third.partsMd5.empty());

    // An installation of the changed files only names its partial package and the files that stay.
    InstallRecord parts = read;
    parts.partsMd5 = md5Of("the partial package");
    parts.unchanged = {{"kept.txt", 4, 7, FileDigest::ofHex(md5Of("kept"))}, {"sub/same.bin", 0, 0, FileDigest::ofHex(md5Of(""))}};
    std::ostringstream partsText;
    parts.write(partsText);
    const InstallRecord partsRead = InstallRecord::fromText(partsText.str());
    EXPECT_EQ(parts.partsMd5, partsRead.partsMd5);
    ASSERT_EQ(2u, partsRead.unchanged.size());
    EXPECT_EQ("kept.txt", partsRead.unchanged[0].name);
    EXPECT_EQ(4u, partsRead.unchanged[0].size);
    EXPECT_EQ(7u, partsRead.unchanged[0].crc32);
    EXPECT_EQ(md5Of("kept"), partsRead.unchanged[0].md5.hex());
    EXPECT_EQ("sub/same.bin", partsRead.unchanged[1].name);
    EXPECT_EQ(2u, partsRead.files.size());

    for (const auto& damage : damagedRecords())
    {
        EXPECT_THROW(InstallRecord::fromText(damage.text), Poco::DataFormatException) << damage.what;
    }
    // Cut anywhere before its last line is whole, the record is incomplete.
    for (std::size_t length = 0; length + 1 < sound.size(); ++length)
    {
        EXPECT_THROW(InstallRecord::fromText(sound.substr(0, length)), Poco::DataFormatException) << "cut at " << length;
    }
}

namespace {

/// Changes the drive without flushing it: these runs never die, and dozens
/// of real flushes would make them slow.
class UnflushedFileOperations: public vt::util::FileOperations
{
public:
    void sync(const std::string&) override {}
    void syncDrive(const std::string&) override {}
};

/// A product with an installation left behind by its record: the new files
/// wait in the unpack folder, the replaced one in the backup.
class InstallRecordRecovery: public vt::test::EngineTest
{
protected:
    void leaveInstallation(const std::string& recordName, const std::string& recordText)
    {
        // The folders of the new files were made before the record was written.
        writeTree(product, {{"lib/a.txt", "product a"}, {"lib/sub/", ""}});
        writeTree(scratch(), {{"unpack/a.txt", "new a"}, {"unpack/sub/b.txt", "new b"}, {"backup/lib/a.txt", "old a"}});
        writeTree(paths.tempDir, {{recordName, recordText}});
    }

    std::string scratch() const { return FileUtils::join(paths.tempDir, PACKAGE_MD5); }
    std::string recordFile(const std::string& name) const { return FileUtils::join(paths.tempDir, name); }

    /// What a start of the program does first: settle what it finds.
    void settle()
    {
        newEngine()->recoverInterruptedInstall();
    }

    /// A whole start: it settles what it finds, then updates; true when the
    /// update finished without an error.
    bool start()
    {
        vt::test::RecordingListener events;
        const auto engine = newEngine();
        engine->setListener(&events);
        engine->run();
        return events.finished == 1 && events.errors.empty();
    }

    std::unique_ptr<vt::test::FolderUpdater> newEngine()
    {
        auto engine = std::make_unique<vt::test::FolderUpdater>(paths, serverFolder.path());
        engine->setFileOperations(new UnflushedFileOperations);
        return engine;
    }

    /// The product and the installation's scratch as leaveInstallation made them.
    bool untouched() const
    {
        return productFile("lib/a.txt") == "product a" && !Poco::File(inProduct("lib/sub/b.txt")).exists()
               && FileTools::readFile(FileUtils::join(scratch(), "unpack/a.txt")) == "new a"
               && FileTools::readFile(FileUtils::join(scratch(), "unpack/sub/b.txt")) == "new b"
               && FileTools::readFile(FileUtils::join(scratch(), "backup/lib/a.txt")) == "old a";
    }
};

}

TEST_F(InstallRecordRecovery, ADamagedRecordIsDroppedWithAWarningAndTheProductIsLeftAlone)
{
    std::vector<Damage> damages = damagedRecords();
    // A sound record under another package's name is foreign to its place.
    const std::string misplaced = "a sound record in the wrong place";
    damages.push_back({misplaced, soundRecord()});
    for (const auto& damage : damages)
    {
        const std::string recordName = (damage.what == misplaced ? md5Of("another package") : PACKAGE_MD5) + ".install";
        leaveInstallation(recordName, damage.text);
        vt::test::LogCapture log;
        EXPECT_NO_THROW(settle()) << damage.what;

        const std::string warning = "Cannot settle the interrupted installation " + recordFile(recordName) + ": ";
        EXPECT_EQ(1u, vt::test::countStartingWith(log.texts(), warning)) << damage.what;
        EXPECT_FALSE(vt::test::anyStartsWith(log.texts(), "Finished the interrupted installation")) << damage.what;
        EXPECT_FALSE(vt::test::anyStartsWith(log.texts(), "Undid the interrupted installation")) << damage.what;
        EXPECT_FALSE(Poco::File(recordFile(recordName)).exists()) << damage.what;
        EXPECT_TRUE(untouched()) << damage.what;
        TearDown();
    }
}

TEST_F(InstallRecordRecovery, TheUpdateGoesOnPastADamagedRecord)
{
    const auto damages = damagedRecords();
    const Damage damage = *std::find_if(damages.begin(), damages.end(),
                                        [](const Damage& d) { return d.what == "a file that climbs out"; });
    leaveInstallation(PACKAGE_MD5 + ".install", damage.text);
    writeDescriptor({publish("update.zip", {{"check.txt", "new check"}}, optionsFor("check.txt", "")).line});
    vt::test::LogCapture log;
    EXPECT_TRUE(start());
    EXPECT_EQ("new check", productFile("check.txt"));
    EXPECT_TRUE(vt::test::anyStartsWith(log.texts(), "Cannot settle the interrupted installation "));
    EXPECT_FALSE(Poco::File(recordFile(PACKAGE_MD5 + ".install")).exists());
    EXPECT_TRUE(untouched());
}

TEST_F(InstallRecordRecovery, TheSameInstallationWithItsRecordSoundIsFinishedAndOneNeverCompletedIsDropped)
{
    // Sound: the waiting files move in, which is what a damaged record must not cause.
    leaveInstallation(PACKAGE_MD5 + ".install", soundRecord());
    {
        vt::test::LogCapture log;
        settle();
        EXPECT_EQ(1u, log.count("Finished the interrupted installation of game.zip"));
    }
    EXPECT_EQ("new a", productFile("lib/a.txt"));
    EXPECT_EQ("new b", productFile("lib/sub/b.txt"));
    EXPECT_FALSE(Poco::File(recordFile(PACKAGE_MD5 + ".install")).exists());
    EXPECT_FALSE(Poco::File(scratch()).exists());
    TearDown();

    // Cut while it was being written: nothing had moved, so it goes without a word.
    const std::string unfinished = PACKAGE_MD5 + ".install.new";
    leaveInstallation(unfinished, soundRecord().substr(0, 60));
    {
        vt::test::LogCapture log;
        settle();
        EXPECT_FALSE(vt::test::anyStartsWith(log.texts(), "Cannot settle the interrupted installation"));
    }
    EXPECT_FALSE(Poco::File(recordFile(unfinished)).exists());
    EXPECT_TRUE(untouched());
}

TEST_F(InstallRecordRecovery, AHalfMovedInstallationWhoseBackupIsACopyIsUndoneFromIt)
{
    // Earlier versions of the program copied each replaced file into the
    // backup before the record, so both copies exist until the new file moves
    // in. Here a.txt has moved in, and b.txt can no longer follow.
    leaveInstallation(PACKAGE_MD5 + ".install", earlierFormRecord());
    writeTree(product, {{"lib/a.txt", "new a"}});
    vt::test::removeTree(FileUtils::join(scratch(), "unpack/a.txt"));
    writeTree(scratch(), {{"unpack/sub/b.txt", "damaged b"}});
    {
        vt::test::LogCapture log;
        settle();
        EXPECT_EQ(1u, log.count("Undid the interrupted installation of game.zip"));
    }
    EXPECT_EQ("old a", productFile("lib/a.txt"));
    EXPECT_FALSE(Poco::File(inProduct("lib/sub/b.txt")).exists());
    EXPECT_FALSE(Poco::File(recordFile(PACKAGE_MD5 + ".install")).exists());
    EXPECT_FALSE(Poco::File(FileUtils::join(scratch(), "backup")).exists());
}
