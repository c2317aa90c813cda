// The check files' digests kept across starts: trusted only while nothing
// about the file can have changed.
#include "support/ProgramDrive.h"
#include "support/TestPackages.h"
#include "vtupdater/CheckFileDigests.h"
#include "vtutil/FileTools.h"
#include "vtutil/FileUtils.h"
#include "vtutil/storage/FileOperations.h"

#include <Poco/File.h>
#include <Poco/MD5Engine.h>
#include <Poco/String.h>
#include <Poco/TemporaryFile.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <functional>
#include <string>

using vt::test::md5Of;
using vt::updater::CheckFileDigests;
using vt::util::FileTools;
using vt::util::FileUtils;

namespace {

// As long as the digest it replaces and different from those the tests expect from content, so
// getting it back means the record answered.
const std::string FORGED = std::string(32, '0');

class CheckFileDigestsTest: public ::testing::Test
{
protected:
    // Leaves a file with "version 1" and a record that matches the file's state but gives the
    // forged digest. AnyDoubtMeansReadingTheFile calls this again for each case, so it has to work
    // over what an earlier case left.
    void SetUp() override
    {
        Poco::File(scratch.path()).createDirectories();
        vt::test::writeFile(checkFile, "version 1");
        CheckFileDigests digests(record);
        ASSERT_EQ(md5Of("version 1"), digests.md5Of(checkFile));
        digests.save(files);
        forgeRecord();
    }

    /// The record as saved, with another digest for the same state of the
    /// file: answering it shows the file was not read.
    void forgeRecord()
    {
        std::string text = FileTools::readFile(record);
        ASSERT_NE(std::string::npos, text.find(md5Of("version 1")));
        Poco::replaceInPlace(text, md5Of("version 1"), FORGED);
        // The record closes with a line "end " and the MD5 of all the text before it. That sum is
        // made anew over the changed body; with the old one the record would count as torn and the
        // forged digest would never be given.
        const std::string body = text.substr(0, text.rfind("end "));
        Poco::MD5Engine engine;
        engine.update(body);
        vt::test::writeFile(record, body + "end " + Poco::DigestEngine::digestToHex(engine.digest()) + "\n");
    }

    // A new object knows only what the record on the drive tells it, as after a restart. It does
    // not save, so the record stays as the test left it.
    std::string answerOfANewStart() const { return CheckFileDigests(record).md5Of(checkFile); }

    // Declared before the two paths, which are built from it: members are initialised in the order
    // of declaration.
    Poco::TemporaryFile scratch;
    const std::string checkFile = FileUtils::join(scratch.path(), "game.jar");
    const std::string record = FileUtils::join(scratch.path(), CheckFileDigests::RECORD_FILE);
    vt::util::FileOperations files;
};

}

TEST_F(CheckFileDigestsTest, AnUnchangedFileIsNotReadAgain)
{
    EXPECT_EQ(FORGED, answerOfANewStart());
    // Nothing new was taken, so nothing is written.
    const std::string before = FileTools::readFile(record);
    CheckFileDigests digests(record);
    digests.md5Of(checkFile);
    digests.save(files);
    EXPECT_EQ(before, FileTools::readFile(record));
}

TEST_F(CheckFileDigestsTest, AnyDoubtMeansReadingTheFile)
{
    const struct
    {
        const char* what;
        std::function<void()> change;
        std::string digest;
    } cases[] = {
        {"content of the same size", [&] { vt::test::writeFile(checkFile, "version 2"); }, md5Of("version 2")},
        {"the same content and size, a new time",
         [&] {
             // Leaves the access time alone and sets only the modification time, the second of the
             // two.
             struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
             ASSERT_EQ(0, ::utimensat(AT_FDCWD, checkFile.c_str(), times, 0));
         },
         md5Of("version 1")},
        {"replaced by another file",
         [&] {
             vt::test::writeFile(checkFile + ".new", "version 1");
             // The rename puts another inode under the old name, though content and size are the
             // same.
             ASSERT_EQ(0, std::rename((checkFile + ".new").c_str(), checkFile.c_str()));
         },
         md5Of("version 1")},
        {"a torn record", [&] { vt::test::writeFile(record, FileTools::readFile(record).substr(0, 60)); },
         md5Of("version 1")},
        {"a record from another boot",
         [&] {
             std::string text = FileTools::readFile(record);
             // Finds the second word of the record's second line. The swap below changes its first
             // character whatever it was, as an 'a' becomes 'b' and anything else 'a'.
             const auto boot = text.find(' ', text.find('\n') + 1) + 1;
             text[boot] = text[boot] == 'a' ? 'b' : 'a';
             vt::test::writeFile(record, text);
         },
         md5Of("version 1")},
        {"no record", [&] { Poco::File(record).remove(); }, md5Of("version 1")},
        {"a folder for a record", [&] { Poco::File(record).remove(); Poco::File(record).createDirectories(); },
         md5Of("version 1")},
    };
    for (const auto& c : cases)
    {
        SetUp();
        c.change();
        EXPECT_EQ(c.digest, answerOfANewStart()) << c.what;
        // Removes recursively, because the record may be a folder by now, and SetUp could not
        // write a file in its place.
        if (Poco::File(record).exists()) Poco::File(record).remove(true);
    }
}

TEST_F(CheckFileDigestsTest, AMissingFileHasNoDigestAndIsNotRemembered)
{
    Poco::File(checkFile).remove();
    CheckFileDigests digests(record);
    EXPECT_EQ("", digests.md5Of(checkFile));
    digests.save(files);
    // Had the empty answer been saved, or the old record believed, the new start would not give
    // this content's digest.
    vt::test::writeFile(checkFile, "version 3");
    EXPECT_EQ(md5Of("version 3"), answerOfANewStart());
}
