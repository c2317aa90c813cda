#include "support/FatattrStub.h"
#include "support/LogCapture.h"
#include "support/TestPackages.h"
#include "support/WaitUntil.h"
#include "support/ZipBytes.h"
#include "vtutil/FileUtils.h"

#include <Poco/Environment.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/FileStream.h>
#include <Poco/Path.h>
#include <Poco/String.h>
#include <Poco/TemporaryFile.h>
#include <Poco/Zip/ZipArchive.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

using vt::test::FileTree;
using vt::test::md5Of;
using vt::test::writeTree;
using vt::util::FileUtils;

namespace {

// The digest of zero bytes, which an unreadable file would also get if the read failure were
// ignored.
const std::string EMPTY_MD5 = "d41d8cd98f00b204e9800998ecf8427e";

/// A scratch folder removed after each test.
class FileOperationsTest: public ::testing::Test
{
protected:
    void SetUp() override
    {
        // TemporaryFile only picks a name, so the folder has to be created here. Its destructor
        // later removes the folder with everything in it.
        Poco::File(scratch.path()).createDirectories();
    }

    std::string path(const std::string& relative) const { return FileUtils::join(scratch.path(), relative); }

    Poco::Zip::ZipArchive archiveOf(const std::vector<vt::test::ZipEntry>& entries)
    {
        const std::string file = path("package.zip");
        vt::test::writeTree(scratch.path(), {{"package.zip", vt::test::zipBytes(entries)}});
        Poco::FileInputStream in(file, std::ios::binary);
        return Poco::Zip::ZipArchive(in);
    }

    static bool exists(const std::string& p) { return Poco::File(p).exists(); }

    Poco::TemporaryFile scratch;
};

// Answers 0 when stat fails, so a file missing after a move differs from the inode noted before
// it.
ino_t inodeOf(const std::string& path)
{
    struct stat info = {};
    return stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

}

// --- Reading and digests ---

TEST_F(FileOperationsTest, Md5OfFileStreamsTheWholeContent)
{
    // Three blocks of 8192 bytes and 17 more, so a reader working in blocks of that size must also
    // take in a partial last one.
    std::string large(3 * 8192 + 17, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7);
    writeTree(scratch.path(), {{"empty", ""}, {"abc", "abc"}, {"large", large}, {"folder/", ""}});

    EXPECT_EQ(EMPTY_MD5, FileUtils::md5OfFile(path("empty")));
    EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", FileUtils::md5OfFile(path("abc")));
    EXPECT_EQ(md5Of(large), FileUtils::md5OfFile(path("large")));
    EXPECT_EQ("", FileUtils::md5OfFile(path("missing")));
    // A folder opens but cannot be read: it has no digest, rather than that of empty input.
    EXPECT_EQ("", FileUtils::md5OfFile(path("folder")));
}

TEST_F(FileOperationsTest, ReadFileKeepsTheContentUnchanged)
{
    const char bytes[] = "line one\r\nline two\n\0binary\n  ";
    // The length is passed because the text holds a zero byte, at which a plain C string would
    // end. Subtracting one drops only the terminator the compiler adds.
    const std::string content(bytes, sizeof(bytes) - 1);
    writeTree(scratch.path(), {{"text", content}});
    EXPECT_EQ(content, FileUtils::readFile(path("text")));
    EXPECT_EQ("", FileUtils::readFile(path("missing")));
}

// --- Verification against digest companions ---

TEST_F(FileOperationsTest, CompanionsMatchAfterTrimmingButWithoutCaseFolding)
{
    const std::string digest = md5Of("content");
    struct Case
    {
        std::string what;
        std::string companion;
        bool matches;
    };
    const Case cases[] = {
        {"exact", digest, true},
        {"followed by a line break", digest + "\n", true},
        {"followed by CR LF", digest + "\r\n", true},
        {"surrounded by blanks", " \t" + digest + "  ", true},
        {"upper case", Poco::toUpper(digest), false},
        {"empty", "", false},
        {"another digest", md5Of("other"), false},
    };
    // Only the entry names matter: the archive holds x while the unpacked file holds other text,
    // and the digest is still compared with the file on disk.
    const auto archive = archiveOf({{"a.txt", "x"}, {"a.txt.MD5", "x"}});
    for (const auto& c : cases)
    {
        // Written anew for each case because verification deletes the companion, even when the
        // digest does not match.
        writeTree(scratch.path(), {{"unpack/a.txt", "content"}, {"unpack/a.txt.MD5", c.companion}});
        EXPECT_EQ(c.matches, FileUtils::verifyUnpackedFiles(path("unpack"), archive)) << c.what;
        EXPECT_FALSE(exists(path("unpack/a.txt.MD5"))) << c.what;
    }
}

TEST_F(FileOperationsTest, VerificationSkipsCompanionsAndFolders)
{
    // The companion and the folder are entries too, but have no companions of their own, so
    // looking for one would end in an exception.
    const auto archive = archiveOf({{"a.txt", "x"}, {"a.txt.MD5", "x"}, {"lib/", ""}});
    writeTree(scratch.path(), {{"unpack/a.txt", "A"}, {"unpack/a.txt.MD5", md5Of("A")}, {"unpack/lib/", ""}});
    EXPECT_TRUE(FileUtils::verifyUnpackedFiles(path("unpack"), archive));
    EXPECT_FALSE(exists(path("unpack/a.txt.MD5")));
    EXPECT_TRUE(exists(path("unpack/a.txt")));
    EXPECT_TRUE(exists(path("unpack/lib")));

    // An archive without entries leaves nothing to check and counts as verified.
    EXPECT_TRUE(FileUtils::verifyUnpackedFiles(path("unpack"), archiveOf({})));
}

TEST_F(FileOperationsTest, VerificationStopsAtTheFirstMismatchInNameOrder)
{
    // The entries are listed as c, a, b but handled by name: a passes, b fails and c is not
    // reached. Since a companion is deleted when it is checked, the one left beside c.txt proves
    // where the work stopped.
    const auto archive = archiveOf({{"c.txt", "x"}, {"a.txt", "x"}, {"b.txt", "x"}});
    writeTree(scratch.path(), {{"unpack/a.txt", "A"},
                               {"unpack/a.txt.MD5", md5Of("A")},
                               {"unpack/b.txt", "B"},
                               {"unpack/b.txt.MD5", md5Of("not B")},
                               {"unpack/c.txt", "C"},
                               {"unpack/c.txt.MD5", md5Of("C")}});
    vt::test::LogCapture log;
    EXPECT_FALSE(FileUtils::verifyUnpackedFiles(path("unpack"), archive));
    EXPECT_FALSE(exists(path("unpack/a.txt.MD5")));
    EXPECT_FALSE(exists(path("unpack/b.txt.MD5")));
    EXPECT_TRUE(exists(path("unpack/c.txt.MD5")));
    EXPECT_TRUE(log.has(Poco::Message::PRIO_WARNING,
                        "expectedMD5 =  " + md5Of("not B") + " : calcuatedMD5 =  " + md5Of("B")));
}

TEST_F(FileOperationsTest, AMissingFileOrCompanionThrows)
{
    // The answer false is kept for a digest that differs. Here a.txt lacks its companion, and in
    // the second folder both a.txt and its companion are absent; either way an exception comes
    // out.
    const auto archive = archiveOf({{"a.txt", "x"}});
    writeTree(scratch.path(), {{"unpack/a.txt", "A"}});
    EXPECT_THROW(FileUtils::verifyUnpackedFiles(path("unpack"), archive), Poco::FileNotFoundException);

    writeTree(scratch.path(), {{"other/b.txt.MD5", md5Of("")}});
    EXPECT_THROW(FileUtils::verifyUnpackedFiles(path("other"), archive), Poco::FileNotFoundException);
}

// --- Moving folder contents ---

TEST_F(FileOperationsTest, MoveReplacesFilesAndMergesFolders)
{
    // The trees overlap in part: a.txt and lib/x.jar are on both sides, keep.txt and lib/other.jar
    // only in the destination, added and empty only in the source. One move thus has to replace,
    // keep and create, both at the top and inside a folder.
    writeTree(scratch.path(), {{"from/a.txt", "new a"},
                               {"from/lib/x.jar", "new x"},
                               {"from/lib/deep/y.txt", "new y"},
                               {"from/added/z.txt", "z"},
                               {"from/empty/", ""},
                               {"to/a.txt", "old a"},
                               {"to/keep.txt", "keep"},
                               {"to/lib/x.jar", "old x"},
                               {"to/lib/other.jar", "other"}});
    EXPECT_TRUE(FileUtils::moveFiles(path("from"), path("to")));

    EXPECT_EQ("new a", FileUtils::readFile(path("to/a.txt")));
    EXPECT_EQ("keep", FileUtils::readFile(path("to/keep.txt")));
    EXPECT_EQ("new x", FileUtils::readFile(path("to/lib/x.jar")));
    EXPECT_EQ("other", FileUtils::readFile(path("to/lib/other.jar")));
    EXPECT_EQ("new y", FileUtils::readFile(path("to/lib/deep/y.txt")));
    EXPECT_EQ("z", FileUtils::readFile(path("to/added/z.txt")));
    EXPECT_TRUE(Poco::File(path("to/empty")).isDirectory());
    // The source folder loses all its content, subfolders included, but remains itself and can
    // still be listed.
    std::vector<std::string> left;
    Poco::File(path("from")).list(left);
    EXPECT_TRUE(left.empty());
}

TEST_F(FileOperationsTest, MoveWithinOneFileSystemRenamesInsteadOfCopying)
{
    writeTree(scratch.path(), {{"from/big.bin", std::string(100000, 'b')}, {"from/lib/x.jar", "x"}, {"to/lib/", ""}});
    // A rename keeps the inode number and a copy gets a new one, so equal numbers before and after
    // show that no content was copied. Because to/lib already exists, lib has to be merged and
    // x.jar moved on its own.
    const ino_t big = inodeOf(path("from/big.bin"));
    const ino_t jar = inodeOf(path("from/lib/x.jar"));
    ASSERT_TRUE(FileUtils::moveFiles(path("from"), path("to")));
    EXPECT_EQ(big, inodeOf(path("to/big.bin")));
    EXPECT_EQ(jar, inodeOf(path("to/lib/x.jar")));
}

TEST_F(FileOperationsTest, AFolderEntryReplacesAFileOfTheSameName)
{
    writeTree(scratch.path(), {{"from/x/inner.txt", "inner"}, {"to/x", "a plain file"}});
    EXPECT_TRUE(FileUtils::moveFiles(path("from"), path("to")));
    EXPECT_EQ("inner", FileUtils::readFile(path("to/x/inner.txt")));
}

TEST_F(FileOperationsTest, AFileCannotReplaceAFolderAndTheMoveAnswersFalse)
{
    // The reverse of the case above: giving way here would lose inner.txt, so the move answers
    // false and both sides stay as they were.
    writeTree(scratch.path(), {{"from/x", "a plain file"}, {"to/x/inner.txt", "inner"}});
    vt::test::LogCapture log;
    EXPECT_FALSE(FileUtils::moveFiles(path("from"), path("to")));
    EXPECT_EQ("a plain file", FileUtils::readFile(path("from/x")));
    EXPECT_EQ("inner", FileUtils::readFile(path("to/x/inner.txt")));
    bool logged = false;
    // Only the start of the message is fixed, hence the comparison with position 0; the reason
    // after the colon is left open.
    for (const auto& text : log.texts()) logged = logged || text.find("Error moving file " + path("from/x") + ": ") == 0;
    EXPECT_TRUE(logged);
}

TEST_F(FileOperationsTest, MovingAnEmptyFolderCreatesTheDestination)
{
    writeTree(scratch.path(), {{"from/", ""}});
    // Not even the parents of the destination exist, so the whole chain must be created although
    // there is nothing to move.
    EXPECT_TRUE(FileUtils::moveFiles(path("from"), path("to/nested/deeper")));
    EXPECT_TRUE(Poco::File(path("to/nested/deeper")).isDirectory());
}

TEST_F(FileOperationsTest, AnUnlistableSourceOrUncreatableDestinationThrows)
{
    // Trouble with a whole folder is thrown, while a single entry that cannot be moved makes the
    // answer false. The source file must survive the failed attempt.
    writeTree(scratch.path(), {{"from/a.txt", "a"}, {"file", "not a folder"}});
    EXPECT_THROW(FileUtils::moveFiles(path("missing"), path("to")), Poco::Exception);
    EXPECT_THROW(FileUtils::moveFiles(path("from"), path("file")), Poco::Exception);
    EXPECT_EQ("a", FileUtils::readFile(path("from/a.txt")));
}

TEST_F(FileOperationsTest, MoveAcrossFileSystemsCopiesAndRemovesTheSource)
{
    struct stat shm = {};
    struct stat here = {};
    // A rename cannot cross file systems, so copying is only reached when the two device numbers
    // differ; with equal ones this would repeat the rename test.
    if (stat("/dev/shm", &shm) != 0 || stat(scratch.path().c_str(), &here) != 0 || shm.st_dev == here.st_dev)
    {
        GTEST_SKIP() << "no second file system at /dev/shm";
    }
    Poco::TemporaryFile other("/dev/shm");
    Poco::File(other.path()).createDirectories();
    writeTree(other.path(), {{"a.txt", "new a"}, {"lib/x.jar", "new x"}, {"fresh/y.txt", "y"}});
    // The destination already has lib but not fresh, so the copy has to merge one folder and
    // create the other.
    writeTree(scratch.path(), {{"to/a.txt", "old a"}, {"to/lib/other.jar", "other"}});

    EXPECT_TRUE(FileUtils::moveFiles(other.path(), path("to")));
    EXPECT_EQ("new a", FileUtils::readFile(path("to/a.txt")));
    EXPECT_EQ("new x", FileUtils::readFile(path("to/lib/x.jar")));
    EXPECT_EQ("other", FileUtils::readFile(path("to/lib/other.jar")));
    EXPECT_EQ("y", FileUtils::readFile(path("to/fresh/y.txt")));
    std::vector<std::string> left;
    Poco::File(other.path()).list(left);
    EXPECT_TRUE(left.empty());
}

// --- Deleting and hiding ---

TEST_F(FileOperationsTest, DeleteIfExistsRemovesTreesAndIgnoresMissingPaths)
{
    writeTree(scratch.path(), {{"tree/a/b/c.txt", "c"}, {"tree/d.txt", "d"}, {"single", "s"}});
    FileUtils::deleteIfExists(path("tree"));
    FileUtils::deleteIfExists(path("single"));
    EXPECT_NO_THROW(FileUtils::deleteIfExists(path("missing")));
    EXPECT_FALSE(exists(path("tree")));
    EXPECT_FALSE(exists(path("single")));
}

TEST_F(FileOperationsTest, MakeHiddenStartsFatattrWithTheAbsolutePathAndReapsIt)
{
    vt::test::FatattrStub fatattr;
    FileUtils::makeHidden("relative/item.bat");
    FileUtils::makeHidden(path("absolute item"));

    const auto calls = fatattr.waitForCalls(2);
    ASSERT_EQ(2u, calls.size());
    const std::string expectedRelative = "+h " + Poco::Path::current() + "relative/item.bat";
    const std::string expectedAbsolute = "+h " + path("absolute item");
    EXPECT_TRUE((calls[0] == expectedRelative && calls[1] == expectedAbsolute)
                || (calls[1] == expectedRelative && calls[0] == expectedAbsolute))
        << calls[0] << " / " << calls[1];

    vt::test::waitUntil([] { return vt::test::zombieChildCount("fatattr") == 0; }, 5000);
    EXPECT_EQ(0, vt::test::zombieChildCount("fatattr"));
}

TEST_F(FileOperationsTest, AMissingFatattrGoesUnnoticed)
{
    const std::string savedPath = Poco::Environment::get("PATH", "");
    Poco::Environment::set("PATH", path("no-programs-here"));
    EXPECT_NO_THROW(FileUtils::makeHidden(path("item")));
    Poco::Environment::set("PATH", savedPath);
    // The child that failed to start the program is still reaped.
    vt::test::waitUntil([] { return vt::test::zombieChildCount("unit_tests") == 0; }, 5000);
    EXPECT_EQ(0, vt::test::zombieChildCount("unit_tests"));
}
