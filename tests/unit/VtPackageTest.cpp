#include "support/BuildPaths.h"
#include "support/ChildProcess.h"
#include "support/TestPackages.h"
#include "vtupdater/unpack/ZipDirectory.h"
#include "vtupdater/unpack/OnePassReader.h"
#include "vtupdater/descriptor/UpdateInfo.h"
#include "vtupdater/descriptor/UpdateSequence.h"
#include "vtupdater/descriptor/UpdateSignature.h"
#include "vtutil/storage/FileOperations.h"
#include "vtutil/FileTools.h"
#include "vtutil/FileUtils.h"
#include "vtpackage/PackageBuilder.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Path.h>
#include <Poco/String.h>
#include <Poco/StringTokenizer.h>
#include <Poco/TemporaryFile.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>

#include <sys/stat.h>
#include <unistd.h>

using vt::package::PackageBuilder;
using vt::test::md5Of;
using vt::test::writeTree;
using vt::updater::ZipDirectory;
using vt::updater::UpdateSignature;
using vt::util::FileTools;
using vt::util::FileUtils;

namespace {

const vt::test::FileTree PRODUCT = {{"bin/game.jar", "jar bytes"},
                                    {"bin/run.sh", "#!/bin/sh\n"},
                                    {"readme.txt", "read me"},
                                    {"data/levels/one.map", std::string(50000, 'm')},
                                    {"empty/", ""}};

class VtPackageTest: public ::testing::Test
{
protected:
    void SetUp() override
    {
        Poco::File(scratch.path()).createDirectories();
        writeTree(folder(), PRODUCT);
    }

    std::string path(const std::string& relative) const { return FileUtils::join(scratch.path(), relative); }
    std::string folder() const { return path("product"); }

    static PackageBuilder::Options options(const std::string& checkFile, const std::string& targetDir = "")
    {
        PackageBuilder::Options result;
        result.checkFile = checkFile;
        result.targetDir = targetDir;
        return result;
    }

    /// Hands the package's bytes to the program's streamed reader as a
    /// download would, unpacking into folder, and answers what it made of them.
    vt::updater::UnpackResult unpackAsTheProgramDoes(const std::string& package, const std::string& folder)
    {
        Poco::File(folder).createDirectories();
        vt::util::FileOperations files;
        vt::updater::OnePassReader streamed(path("received.zip"), folder, files);
        streamed.receive() << FileTools::readFile(package);
        EXPECT_EQ(FileTools::md5OfFile(package), streamed.endReceiving());
        const std::atomic<bool> cancelled{false};
        return streamed.verifyUnpackedFiles(cancelled);
    }

    Poco::TemporaryFile scratch;
};

}

TEST_F(VtPackageTest, ThePackageHoldsEveryFileWithItsDigestCompanion)
{
    PackageBuilder::build(folder(), path("game.zip"), options("bin/game.jar"));
    std::vector<std::string> names;
    ZipDirectory::walkDirectory(path("game.zip"), [&names](const vt::updater::ArchiveEntry& entry, Poco::UInt64,
                                                             Poco::UInt16) { names.push_back(entry.name); });
    std::sort(names.begin(), names.end());
    const std::vector<std::string> expected = {
        "bin/", "bin/game.jar", "bin/game.jar.MD5", "bin/run.sh", "bin/run.sh.MD5", "data/", "data/levels/",
        "data/levels/one.map", "data/levels/one.map.MD5", "empty/", "readme.txt", "readme.txt.MD5"};
    EXPECT_EQ(expected, names);

    // What the program does with it: its bytes go through the streamed reader
    // as they arrive, which unpacks every entry and checks every file against its companion.
    const auto unpacked = unpackAsTheProgramDoes(path("game.zip"), path("unpack"));
    EXPECT_TRUE(unpacked.verified) << Poco::cat(std::string("\n"), unpacked.problems.begin(), unpacked.problems.end());
    std::map<std::string, std::string> digests;
    for (const auto& file : unpacked.files) digests[file.name] = file.md5.hex();
    const std::map<std::string, std::string> expectedDigests = {{"bin/game.jar", md5Of("jar bytes")},
                                                                {"bin/run.sh", md5Of("#!/bin/sh\n")},
                                                                {"data/levels/one.map", md5Of(std::string(50000, 'm'))},
                                                                {"readme.txt", md5Of("read me")}};
    EXPECT_EQ(expectedDigests, digests);
    EXPECT_EQ(std::string(50000, 'm'), FileTools::readFile(path("unpack/data/levels/one.map")));
    EXPECT_TRUE(Poco::File(path("unpack/empty")).isDirectory());
}

TEST_F(VtPackageTest, AFileIsDeflatedOnlyWhenThatMakesItSmaller)
{
    std::string dense;
    for (unsigned value = 12345; dense.size() < 200000; value = value * 1103515245u + 12345u)
    {
        dense.push_back(static_cast<char>(value >> 16));
    }
    writeTree(folder(), {{"assets/packed.bin", dense},
                         {"assets/text.bin", std::string(200000, 't')},
                         {"assets/picture.png", std::string(5000, 'p')},
                         {"tiny.txt", "hi"}});
    PackageBuilder::build(folder(), path("game.zip"), options("readme.txt"));
    std::map<std::string, Poco::UInt16> methods;
    ZipDirectory::walkDirectory(path("game.zip"), [&methods](const vt::updater::ArchiveEntry& entry, Poco::UInt64,
                                                               Poco::UInt16) { methods[entry.name] = entry.method; });
    const struct
    {
        const char* name;
        Poco::UInt16 method;
    } cases[] = {
        {"assets/packed.bin", 0},        // dense bytes gain nothing
        {"assets/text.bin", 8},          // whatever the extension says
        {"assets/picture.png", 0},       // a format that is compressed already
        {"tiny.txt", 0},                 // too small to gain
        {"assets/packed.bin.MD5", 0},    // 32 digits deflate to more
        {"data/levels/one.map", 8},
    };
    for (const auto& c : cases)
    {
        ASSERT_EQ(1u, methods.count(c.name)) << c.name;
        EXPECT_EQ(c.method, methods[c.name]) << c.name;
    }
    // Stored or deflated, the program unpacks and checks them alike.
    const auto unpacked = unpackAsTheProgramDoes(path("game.zip"), path("unpack"));
    EXPECT_TRUE(unpacked.verified) << Poco::cat(std::string("\n"), unpacked.problems.begin(), unpacked.problems.end());
    EXPECT_EQ(dense, FileTools::readFile(path("unpack/assets/packed.bin")));
}

TEST_F(VtPackageTest, EachEntryCarriesItsFilesUnixMode)
{
    ASSERT_EQ(0, ::chmod(FileUtils::join(folder(), "bin/run.sh").c_str(), 0755));
    ASSERT_EQ(0, ::chmod(FileUtils::join(folder(), "readme.txt").c_str(), 0640));
    PackageBuilder::build(folder(), path("game.zip"), options("bin/game.jar"));
    std::map<std::string, Poco::UInt32> modes;
    ZipDirectory::walkDirectory(path("game.zip"), [&modes](const vt::updater::ArchiveEntry& entry, Poco::UInt64,
                                                           Poco::UInt16) { modes[entry.name] = entry.unixMode; });
    EXPECT_EQ(0755u, modes["bin/run.sh"]);
    EXPECT_EQ(0640u, modes["readme.txt"]);
    EXPECT_EQ(0644u, modes["bin/run.sh.MD5"]);
    EXPECT_NE(0u, modes["bin/"] & 0700u);
    // The program takes the owner's execute bit from them, and nothing more.
    const auto unpacked = unpackAsTheProgramDoes(path("game.zip"), path("unpack"));
    EXPECT_TRUE(unpacked.verified) << Poco::cat(std::string("\n"), unpacked.problems.begin(), unpacked.problems.end());
    const auto modeOf = [&](const std::string& relative) {
        struct stat status = {};
        return ::stat(path(relative).c_str(), &status) == 0 ? status.st_mode & 07777u : 0u;
    };
    EXPECT_NE(0u, modeOf("unpack/bin/run.sh") & S_IXUSR);
    EXPECT_EQ(0u, modeOf("unpack/readme.txt") & (S_IXUSR | S_IXGRP | S_IXOTH));
    EXPECT_EQ(0u, modeOf("unpack/bin/run.sh") & (S_ISUID | S_ISGID | S_IWOTH));
}

TEST_F(VtPackageTest, TheDescriptorLineDescribesThePackage)
{
    auto withAll = options("bin/game.jar", "lib/game");
    withAll.note = "build 42";
    withAll.critical = true;
    const std::string line = PackageBuilder::build(folder(), path("game.zip"), withAll);

    const Poco::StringTokenizer fields(line, ":");
    ASSERT_EQ(8u, fields.count()) << line;
    EXPECT_EQ("game.zip", fields[0]);
    EXPECT_EQ(FileTools::md5OfFile(path("game.zip")), fields[1]);
    EXPECT_EQ("bin/game.jar", fields[2]);
    EXPECT_EQ(md5Of("jar bytes"), fields[3]);
    EXPECT_EQ("lib/game", fields[4]);
    EXPECT_EQ(std::to_string(Poco::File(path("game.zip")).getSize()), fields[5]);
    EXPECT_EQ("build 42", fields[6]);
    EXPECT_EQ("true", fields[7]);

    const vt::updater::UpdateEntry entry(line);
    EXPECT_TRUE(entry.valid);
    EXPECT_TRUE(entry.critical);
    EXPECT_FALSE(vt::updater::UpdateEntry(PackageBuilder::build(folder(), path("plain.zip"), options("readme.txt"))).critical);
}

TEST_F(VtPackageTest, InputsThatWouldMakeABadPackageAreRefused)
{
    writeTree(path("old"), {{"game.zip", "an earlier package"}});
    struct Case
    {
        std::string what;
        std::function<void()> prepare;
        PackageBuilder::Options options;
        std::string output;
    };
    const auto nothing = [] {};
    auto withNote = options("readme.txt");
    withNote.note = "a:b";
    auto withLineBreak = options("readme.txt");
    withLineBreak.note = "a\nb";
    const Case cases[] = {
        {"no check file", nothing, options(""), "old/game.zip"},
        {"a missing check file", nothing, options("missing.txt"), "old/game.zip"},
        {"a folder as check file", nothing, options("bin"), "old/game.zip"},
        {"a check file outside the folder", nothing, options("../old/game.zip"), "old/game.zip"},
        {"an absolute check file", nothing, options(path("product/readme.txt")), "old/game.zip"},
        {"a target directory climbing out", nothing, options("readme.txt", "lib/../.."), "old/game.zip"},
        {"an absolute target directory", nothing, options("readme.txt", "/opt"), "old/game.zip"},
        {"a colon in the target directory", nothing, options("readme.txt", "c:lib"), "old/game.zip"},
        {"blanks around the target directory", nothing, options("readme.txt", " lib"), "old/game.zip"},
        {"a colon in the note", nothing, withNote, "old/game.zip"},
        {"a line break in the note", nothing, withLineBreak, "old/game.zip"},
        {"a colon in the package name", nothing, options("readme.txt"), "old/game:1.zip"},
        {"the output inside the folder", nothing, options("readme.txt"), "product/game.zip"},
        {"a symbolic link in the folder",
         [this] { ASSERT_EQ(0, symlink("/etc/passwd", path("product/bin/passwd").c_str())); }, options("readme.txt"),
         "old/game.zip"},
        {"a name ending in .MD5", [this] { writeTree(folder(), {{"data/x.MD5", "x"}}); }, options("readme.txt"),
         "old/game.zip"},
    };
    for (const auto& c : cases)
    {
        c.prepare();
        EXPECT_THROW(PackageBuilder::build(folder(), path(c.output), c.options), Poco::InvalidArgumentException)
            << c.what;
        EXPECT_EQ("an earlier package", FileTools::readFile(path("old/game.zip"))) << c.what;
        EXPECT_FALSE(Poco::File(path("old/game.zip.part")).exists()) << c.what;
        vt::test::removeTree(path("product/bin/passwd"));
        vt::test::removeTree(path("product/data/x.MD5"));
    }
    EXPECT_THROW(PackageBuilder::build(path("missing"), path("x.zip"), options("readme.txt")), Poco::InvalidArgumentException);

    // The maker hears why a colon cannot be in a field.
    try
    {
        PackageBuilder::build(folder(), path("old/game.zip"), withNote);
        ADD_FAILURE() << "a note with a colon was accepted";
    }
    catch (const Poco::InvalidArgumentException& e)
    {
        EXPECT_NE(std::string::npos, e.message().find("\":\" (it separates the descriptor's fields)")) << e.displayText();
    }
}

TEST_F(VtPackageTest, FilesAFat32DriveCannotHoldAreNamed)
{
    // Sparse: the sizes are real, the disk holds next to nothing.
    const std::string fits = FileUtils::join(folder(), "data/largest.pak");
    const std::string tooBig = FileUtils::join(folder(), "data/big level.pak");
    writeTree(folder(), {{"data/largest.pak", ""}, {"data/big level.pak", ""}, {"huge.bin", ""}});
    ASSERT_EQ(0, ::truncate(fits.c_str(), 0xFFFFFFFFLL));
    ASSERT_EQ(0, ::truncate(tooBig.c_str(), 0x100000000LL));
    ASSERT_EQ(0, ::truncate(FileUtils::join(folder(), "huge.bin").c_str(), 5LL << 30));

    EXPECT_EQ((std::vector<std::string>{"data/big level.pak", "huge.bin"}), PackageBuilder::filesFat32CannotHold(folder()));
    vt::test::removeTree(tooBig);
    vt::test::removeTree(FileUtils::join(folder(), "huge.bin"));
    EXPECT_TRUE(PackageBuilder::filesFat32CannotHold(folder()).empty());
}

TEST_F(VtPackageTest, NamesTheProgramOrSomeDriveWouldRefuseAreRefusedWithTheReason)
{
    writeTree(path("old"), {{"game.zip", "an earlier package"}});
    const std::string reader = "The program refuses this name in a package";
    const std::string fat = "which FAT drives cannot hold";
    const std::string dropped = "which drives drop";
    const std::string casing = "Names that differ only in case are one name on FAT drives";
    const std::string upperU = "\xC3\x9C";
    const std::string lowerU = "\xC3\xBC";
    struct Case
    {
        vt::test::FileTree added;  ///< written into the folder
        std::string message;       ///< what the refusal says
        std::string named;         ///< the names it gives
    };
    const Case cases[] = {
        {{{"bell\x07.txt", ""}}, reader, "bell\x07.txt"},
        {{{"tab\tname.txt", ""}}, reader, "tab\tname.txt"},
        {{{"delete\x7F.txt", ""}}, reader, "delete\x7F.txt"},
        {{{"back\\slash.txt", ""}}, reader, "back\\slash.txt"},
        {{{"colon:name.txt", ""}}, fat, "colon:name.txt"},
        {{{"what?.txt", ""}}, fat, "what?.txt"},
        {{{"star*.txt", ""}}, fat, "star*.txt"},
        {{{"quote\".txt", ""}}, fat, "quote\".txt"},
        {{{"less<.txt", ""}}, fat, "less<.txt"},
        {{{"more>.txt", ""}}, fat, "more>.txt"},
        {{{"pipe|.txt", ""}}, fat, "pipe|.txt"},
        {{{"data/levels/trailing dot.", ""}}, dropped, "data/levels/trailing dot."},
        {{{"trailing blank ", ""}}, dropped, "trailing blank "},
        {{{"folder./", ""}}, dropped, "folder."},
        {{{"README.TXT", ""}}, casing, "README.TXT and readme.txt"},
        {{{"bin/Game.jar", ""}}, casing, "bin/Game.jar and bin/game.jar"},
        {{{"Data/other.map", ""}}, casing, "Data and data"},
        {{{"readme.txt.md5", ""}}, casing, "readme.txt.MD5 and readme.txt.md5"},
        {{{upperU + "ber.txt", ""}, {lowerU + "ber.txt", ""}}, casing, upperU + "ber.txt and " + lowerU + "ber.txt"},
    };
    for (const auto& c : cases)
    {
        const std::string what = c.added.begin()->first;
        vt::test::removeTree(folder());
        writeTree(folder(), PRODUCT);
        writeTree(folder(), c.added);
        try
        {
            PackageBuilder::build(folder(), path("old/game.zip"), options("readme.txt"));
            ADD_FAILURE() << "accepted: " << what;
        }
        catch (const Poco::InvalidArgumentException& e)
        {
            EXPECT_NE(std::string::npos, e.message().find(c.message)) << what << ": " << e.displayText();
            EXPECT_NE(std::string::npos, e.message().find(c.named)) << what << ": " << e.displayText();
        }
        EXPECT_EQ("an earlier package", FileTools::readFile(path("old/game.zip"))) << what;
        EXPECT_FALSE(Poco::File(path("old/game.zip.part")).exists()) << what;
    }

    // The tool says why; and names every drive holds, case kept, go through the program's reader.
    vt::test::removeTree(folder());
    writeTree(folder(), PRODUCT);
    writeTree(folder(), {{"what?.txt", ""}});
    const auto refused =
        vt::test::runToEnd(vt::test::packageTool(), {folder(), path("x.zip"), "--check-file", "readme.txt"});
    EXPECT_EQ(1, refused.exitCode) << refused.output;
    EXPECT_NE(std::string::npos, refused.output.find("vtpackage: ")) << refused.output;
    EXPECT_NE(std::string::npos, refused.output.find(fat)) << refused.output;
    EXPECT_NE(std::string::npos, refused.output.find("what?.txt")) << refused.output;
    vt::test::removeTree(FileUtils::join(folder(), "what?.txt"));
    EXPECT_THROW(PackageBuilder::build(folder(), path("old/game?.zip"), options("readme.txt")),
                 Poco::InvalidArgumentException);

    writeTree(folder(), {{upperU + "ber Level.map", "u"}, {"many.dots and  blanks.txt", "d"},
                         {"[x] (1) +=,;'#&.txt", "p"}, {"bin2/Game.jar", "g"}});
    PackageBuilder::build(folder(), path("game.zip"), options("readme.txt"));
    const auto unpacked = unpackAsTheProgramDoes(path("game.zip"), path("unpack"));
    EXPECT_TRUE(unpacked.verified) << Poco::cat(std::string("\n"), unpacked.problems.begin(), unpacked.problems.end());
    EXPECT_EQ("u", FileTools::readFile(path("unpack/" + upperU + "ber Level.map")));
    EXPECT_EQ("p", FileTools::readFile(path("unpack/[x] (1) +=,;'#&.txt")));
    EXPECT_EQ("g", FileTools::readFile(path("unpack/bin2/Game.jar")));
}

TEST_F(VtPackageTest, TheToolPrintsTheLineOrExplainsItsUsage)
{
    const auto ok = vt::test::runToEnd(vt::test::packageTool(), {folder(), path("game.zip"), "--check-file", "bin/game.jar",
                                                         "--target-dir", "lib", "--note", "n", "--critical"});
    EXPECT_EQ(0, ok.exitCode) << ok.output;
    auto withAll = options("bin/game.jar", "lib");
    withAll.note = "n";
    withAll.critical = true;
    // The same files make the same archive, so only the name differs from the library's line.
    const std::string line = PackageBuilder::build(folder(), path("again.zip"), withAll);
    EXPECT_EQ("game.zip" + line.substr(line.find(':')) + "\n", ok.output);

    struct Case
    {
        std::vector<std::string> args;
        int exitCode;
        std::string message;
    };
    // A mistake is told in one line and a pointer to the usage.
    const Case cases[] = {
        {{}, 2, "vtpackage: a command or a folder to package is needed\n"},
        {{folder()}, 2, "vtpackage: a folder and an output file are required\n"},
        {{folder(), path("x.zip")}, 2, "vtpackage: --check-file is required\n"},
        {{folder(), path("x.zip"), "--check-file"}, 2, "vtpackage: --check-file needs a value\n"},
        {{folder(), path("x.zip"), "--check-file", "readme.txt", "--bogus"}, 2, "vtpackage: unknown option --bogus\n"},
        {{folder(), path("x.zip"), "extra", "--check-file", "readme.txt"}, 2, "vtpackage: too many arguments\n"},
        {{"publish", path("release.txt")}, 2, "vtpackage: publish needs a release description and an output folder\n"},
        {{"check", "https://a", "--sampel"}, 2, "vtpackage: unknown option --sampel\n"},
        {{"keygen", path("k")}, 2, "vtpackage: keygen needs a private and a public key file\n"},
    };
    for (const auto& c : cases)
    {
        const auto result = vt::test::runToEnd(vt::test::packageTool(), c.args);
        EXPECT_EQ(c.exitCode, result.exitCode) << result.output;
        EXPECT_EQ(c.message + "see vtpackage --help\n", result.output);
    }
    const auto failed = vt::test::runToEnd(vt::test::packageTool(), {folder(), path("x.zip"), "--check-file", "missing.txt"});
    EXPECT_EQ(1, failed.exitCode) << failed.output;
    EXPECT_EQ(0u, failed.output.find("vtpackage: ")) << failed.output;
    EXPECT_FALSE(Poco::File(path("x.zip")).exists());

    for (const auto& help : {std::vector<std::string>{"help"}, std::vector<std::string>{"--help"},
                             std::vector<std::string>{"-h"}, std::vector<std::string>{"publish", "--help"}})
    {
        const auto result = vt::test::runToEnd(vt::test::packageTool(), help);
        EXPECT_EQ(0, result.exitCode) << help.back() << ": " << result.output;
        EXPECT_EQ(0u, result.output.find("Usage: vtpackage <folder> <output.zip>")) << help.back() << ": " << result.output;
        EXPECT_NE(std::string::npos, result.output.find("vtpackage publish ")) << result.output;
    }
    const auto version = vt::test::runToEnd(vt::test::packageTool(), {"--version"});
    EXPECT_EQ(0, version.exitCode) << version.output;
    EXPECT_EQ("vtpackage 3.0.1\n", version.output);
}

TEST_F(VtPackageTest, KeygenAndSignMakeWhatTheProgramVerifies)
{
    const auto keygen = vt::test::runToEnd(vt::test::packageTool(), {"keygen", path("maker.key"), path("maker.pub")});
    ASSERT_EQ(0, keygen.exitCode) << keygen.output;
    // The printed value is the build option's, and the public key file holds it too.
    const std::string publicKey = FileTools::readFile(path("maker.pub"));
    EXPECT_EQ(publicKey, keygen.output);
    EXPECT_NO_THROW(UpdateSignature{publicKey});

    const std::string privateKey = FileTools::readFile(path("maker.key"));
    EXPECT_EQ(0, privateKey.find("-----BEGIN PRIVATE KEY-----\n")) << "PEM, PKCS#8";
    struct stat status = {};
    ASSERT_EQ(0, ::stat(path("maker.key").c_str(), &status));
    EXPECT_EQ(0600u, status.st_mode & 07777u);
    // A standard key file: OpenSSL's own tool reads it as an Ed25519 key.
    const auto openssl = vt::test::runToEnd("openssl", {"pkey", "-in", path("maker.key"), "-noout", "-text"});
    EXPECT_EQ(0, openssl.exitCode) << openssl.output;
    EXPECT_NE(std::string::npos, openssl.output.find("ED25519 Private-Key")) << openssl.output;

    writeTree(scratch.path(), {{"vtupdate.info", "game.zip:" + md5Of("game") + ":game.jar:" + md5Of("jar") +
                                                     ":game:4::false\n"},
                               {"game.zip", "game"}});
    const auto sign = vt::test::runToEnd(vt::test::packageTool(), {"sign", path("maker.key"), path("vtupdate.info")});
    ASSERT_EQ(0, sign.exitCode) << sign.output;
    EXPECT_NE(std::string::npos, sign.output.find(publicKey.substr(0, 44))) << sign.output;
    for (const auto& output : {keygen.output, sign.output})
    {
        EXPECT_EQ(std::string::npos, output.find("PRIVATE KEY")) << output;
        // The key's own bytes, after the encoding's fixed prefix.
        EXPECT_EQ(std::string::npos, output.find(privateKey.substr(50, 40))) << output;
    }

    const std::string signatureFile = FileTools::readFile(path("vtupdate.info.sig"));
    const UpdateSignature verifier(publicKey);
    EXPECT_EQ("", verifier.problemWith(FileTools::readFile(path("vtupdate.info")), signatureFile));
    EXPECT_NE("", verifier.problemWith(FileTools::readFile(path("vtupdate.info")) + "\n", signatureFile));
    EXPECT_FALSE(Poco::File(path("vtupdate.info.sig.part")).exists());
}

TEST_F(VtPackageTest, SignNeverLowersTheSequenceNorReplacesALink)
{
    ASSERT_EQ(0, vt::test::runToEnd(vt::test::packageTool(), {"keygen", path("maker.key"), path("maker.pub")}).exitCode);
    const std::string line = "game.zip:" + md5Of("game") + ":game.jar:" + md5Of("jar") + ":game:4::false\n";
    const std::string highest = "18446744073709551615";
    writeTree(scratch.path(), {{"vtupdate.info", line + "vtupdate-sequence " + highest + "\n"}, {"game.zip", "game"}});
    const auto sign = vt::test::runToEnd(vt::test::packageTool(), {"sign", path("maker.key"), path("vtupdate.info")});
    ASSERT_EQ(0, sign.exitCode) << sign.output;
    EXPECT_EQ(std::stoull(highest), vt::updater::UpdateSequence::of(FileTools::readFile(path("vtupdate.info"))));
    EXPECT_NE(std::string::npos, sign.output.find("warning: the sequence " + highest + " is the highest")) << sign.output;

    // Through a link, the link would become a file and the file it names would stay unsigned.
    writeTree(scratch.path(), {{"real.info", line}});
    ASSERT_EQ(0, ::symlink(path("real.info").c_str(), path("linked.info").c_str()));
    const auto linked = vt::test::runToEnd(vt::test::packageTool(), {"sign", path("maker.key"), path("linked.info")});
    EXPECT_EQ(1, linked.exitCode) << linked.output;
    EXPECT_NE(std::string::npos, linked.output.find("symbolic link")) << linked.output;
    struct stat status = {};
    ASSERT_EQ(0, ::lstat(path("linked.info").c_str(), &status));
    EXPECT_TRUE(S_ISLNK(status.st_mode));
    EXPECT_EQ(line, FileTools::readFile(path("real.info")));
    EXPECT_FALSE(Poco::File(path("linked.info.sig")).exists());
}

TEST_F(VtPackageTest, KeygenAndSignRefuseWhatWouldLoseOrMisuseAKey)
{
    ASSERT_EQ(0, vt::test::runToEnd(vt::test::packageTool(), {"keygen", path("maker.key"), path("maker.pub")}).exitCode);
    const std::string privateKey = FileTools::readFile(path("maker.key"));
    writeTree(scratch.path(), {{"vtupdate.info", "a descriptor\n"}, {"other.pub", "kept"}});
    // Keys that are not the maker's kind: one needing a pass phrase (never asked for), one of another algorithm.
    ASSERT_EQ(0, vt::test::runToEnd("openssl", {"genpkey", "-algorithm", "ed25519", "-aes128", "-pass",
                                                "pass:secret", "-out", path("encrypted.key")}).exitCode);
    ASSERT_EQ(0, vt::test::runToEnd("openssl", {"genpkey", "-algorithm", "ec", "-pkeyopt",
                                                "ec_paramgen_curve:P-256", "-out", path("ec.key")}).exitCode);

    struct Case
    {
        std::vector<std::string> args;
        int exitCode;
        std::string message;
    };
    const Case cases[] = {
        {{"keygen", path("maker.key"), path("new.pub")}, 1, "exists"},
        {{"keygen", path("new.key"), path("other.pub")}, 1, "exists"},
        {{"keygen", path("new.key")}, 2, "keygen needs a private and a public key file"},
        {{"sign", path("maker.key")}, 2, "sign needs a private key file and a descriptor"},
        {{"sign", path("missing.key"), path("vtupdate.info")}, 1, "missing.key"},
        {{"sign", path("maker.pub"), path("vtupdate.info")}, 1, "no readable private key"},
        {{"sign", path("encrypted.key"), path("vtupdate.info")}, 1, "no readable private key"},
        {{"sign", path("ec.key"), path("vtupdate.info")}, 1, "not an Ed25519 key"},
        {{"sign", path("maker.key"), path("missing.info")}, 1, "missing.info"},
    };
    for (const auto& c : cases)
    {
        const auto result = vt::test::runToEnd(vt::test::packageTool(), c.args);
        EXPECT_EQ(c.exitCode, result.exitCode) << result.output;
        EXPECT_NE(std::string::npos, result.output.find(c.message)) << result.output;
    }
    EXPECT_EQ(privateKey, FileTools::readFile(path("maker.key")));
    EXPECT_EQ("kept", FileTools::readFile(path("other.pub")));
    EXPECT_FALSE(Poco::File(path("new.key")).exists());
    EXPECT_FALSE(Poco::File(path("new.pub")).exists());
    EXPECT_FALSE(Poco::File(path("vtupdate.info.sig")).exists());
    EXPECT_FALSE(Poco::File(path("missing.info.sig")).exists());
}
