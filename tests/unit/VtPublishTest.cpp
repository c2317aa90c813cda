#include "support/BuildPaths.h"
#include "support/ChildProcess.h"
#include "support/TestPackages.h"
#include "vtupdater/descriptor/ApiReply.h"
#include "vtupdater/descriptor/UpdateInfo.h"
#include "vtupdater/descriptor/UpdateSequence.h"
#include "vtupdater/descriptor/UpdateSignature.h"
#include "vtutil/FileTools.h"
#include "vtutil/FileUtils.h"

#include <Poco/File.h>
#include <Poco/TemporaryFile.h>

#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include <sys/stat.h>
#include <utime.h>

using vt::test::writeTree;
using vt::updater::UpdateInfo;
using vt::updater::UpdateSequence;
using vt::util::FileTools;
using vt::util::FileUtils;

namespace {

const std::string SERVER = "https://updates.example.org:8443";
const std::string RELEASE = "package game.zip\n"
                            "folder game\n"
                            "check-file version.txt\n"
                            "target-dir game\n"
                            "critical\n"
                            "\n"
                            "# The music changes less often.\n"
                            "package music.zip\n"
                            "folder music\n"
                            "check-file theme.ogg\n"
                            "note Music\n";

/// A maker's working copy: the release description beside the package folders.
class VtPublishTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Poco::File(scratch.path()).createDirectories();
        writeTree(path("release"), {{"release.txt", RELEASE},
                                    {"game/version.txt", "2.0"},
                                    {"game/lib/game.jar", std::string(20000, 'j')},
                                    {"music/theme.ogg", "la la"}});
    }

    std::string path(const std::string& relative) const { return FileUtils::join(scratch.path(), relative); }
    std::string inTree(const std::string& tree, const std::string& relative) const
    {
        return path(tree + "/sw/00-updates/" + relative);
    }

    vt::test::RunResult publish(const std::string& tree, const std::vector<std::string>& extra = {}) const
    {
        std::vector<std::string> args = {"publish", path("release/release.txt"), path(tree), "--server", SERVER};
        args.insert(args.end(), extra.begin(), extra.end());
        return vt::test::runToEnd(vt::test::packageTool(), args);
    }

    static std::unique_ptr<UpdateInfo> readDescriptor(const std::string& text)
    {
        std::istringstream in(text);
        return std::unique_ptr<UpdateInfo>(UpdateInfo::read(in));
    }

    Poco::TemporaryFile scratch;
};

}

TEST_F(VtPublishTest, MakesTheWholeTreeTheSameBytesEachTime)
{
    const auto first = publish("tree");
    ASSERT_EQ(0, first.exitCode) << first.output;
    EXPECT_NE(std::string::npos, first.output.find("game.zip: new\nmusic.zip: new\n")) << first.output;

    // What a drive reads: the API names the package folder, the descriptor both packages.
    EXPECT_EQ(SERVER + "/sw/00-updates/", vt::updater::ApiReply::packageBaseAddress(FileTools::readFile(path("tree/api"))));
    const std::string descriptor = FileTools::readFile(inTree("tree", "vtupdate.info"));
    const auto info = readDescriptor(descriptor);
    ASSERT_EQ(2u, info->entries.size()) << descriptor;
    const auto& game = *info->entries[0];
    EXPECT_EQ("game.zip", game.packageName);
    EXPECT_EQ(FileTools::md5OfFile(inTree("tree", "game.zip")), game.packageMd5);
    EXPECT_EQ(static_cast<int>(Poco::File(inTree("tree", "game.zip")).getSize()), game.size);
    EXPECT_EQ(vt::test::md5Of("2.0"), game.checkMd5);
    EXPECT_EQ("game", game.targetDir);
    EXPECT_TRUE(game.critical);
    EXPECT_EQ("music.zip", info->entries[1]->packageName);
    EXPECT_FALSE(info->entries[1]->critical);
    EXPECT_FALSE(Poco::File(inTree("tree", "vtupdate.info.sig")).exists());

    // A fresh checkout gives the files new times: the tree's bytes stay the same.
    ::utime(path("release/game/version.txt").c_str(), nullptr);
    struct utimbuf old = {1000000000, 1000000000};
    ::utime(path("release/music/theme.ogg").c_str(), &old);
    ASSERT_EQ(0, publish("again").exitCode);
    for (const char* name : {"game.zip", "music.zip", "vtupdate.info"})
        EXPECT_EQ(FileTools::readFile(inTree("tree", name)), FileTools::readFile(inTree("again", name))) << name;
}

TEST_F(VtPublishTest, APackageThatDidNotChangeKeepsItsDigest)
{
    ASSERT_EQ(0, publish("tree").exitCode);
    const auto before = readDescriptor(FileTools::readFile(inTree("tree", "vtupdate.info")));
    writeTree(path("release"), {{"music/theme.ogg", "la la la"}});

    const auto second = publish("tree");

    ASSERT_EQ(0, second.exitCode) << second.output;
    EXPECT_NE(std::string::npos, second.output.find("game.zip: unchanged\nmusic.zip: changed\n")) << second.output;
    const auto after = readDescriptor(FileTools::readFile(inTree("tree", "vtupdate.info")));
    ASSERT_EQ(2u, after->entries.size());
    EXPECT_EQ(before->entries[0]->packageMd5, after->entries[0]->packageMd5);
    EXPECT_NE(before->entries[1]->packageMd5, after->entries[1]->packageMd5);
    EXPECT_EQ(after->entries[1]->packageMd5, FileTools::md5OfFile(inTree("tree", "music.zip")));
    EXPECT_FALSE(Poco::File(path("tree.new")).exists());

    // A package taken out of the release is named as removed.
    writeTree(path("release"), {{"release.txt", RELEASE.substr(0, RELEASE.find("\n# The music"))}});
    const auto third = publish("tree");
    ASSERT_EQ(0, third.exitCode) << third.output;
    EXPECT_NE(std::string::npos, third.output.find("music.zip: removed")) << third.output;
    EXPECT_FALSE(Poco::File(inTree("tree", "music.zip")).exists());
}

TEST_F(VtPublishTest, WithAKeyTheDescriptorIsSignedAndItsSequenceRises)
{
    ASSERT_EQ(0, vt::test::runToEnd(vt::test::packageTool(), {"keygen", path("maker.key"), path("maker.pub")}).exitCode);
    const vt::updater::UpdateSignature verifier(FileTools::readFile(path("maker.pub")));

    Poco::UInt64 previous = 0;
    for (int round = 0; round < 2; ++round)
    {
        const auto result = publish("tree", {"--key", path("maker.key")});
        ASSERT_EQ(0, result.exitCode) << result.output;
        EXPECT_EQ(std::string::npos, result.output.find("warning")) << result.output;
        const std::string descriptor = FileTools::readFile(inTree("tree", "vtupdate.info"));
        EXPECT_EQ("", verifier.problemWith(descriptor, FileTools::readFile(inTree("tree", "vtupdate.info.sig"))));
        EXPECT_EQ(2u, readDescriptor(descriptor)->entries.size());
        const Poco::UInt64 sequence = UpdateSequence::of(descriptor);
        EXPECT_GT(sequence, previous) << descriptor;
        previous = sequence;
    }
}

TEST_F(VtPublishTest, ARefusedReleaseLeavesThePublishedTreeAlone)
{
    ASSERT_EQ(0, publish("tree").exitCode);
    const std::string published = FileTools::readFile(inTree("tree", "vtupdate.info"));
    writeTree(path("release"), {{"bad/a?b.txt", "x"}, {"bad/ok.txt", "x"}, {"outside.txt", "x"}});

    struct Case
    {
        const char* what;
        std::string release;
        std::vector<std::string> extra;
        std::string message;
    };
    const Case cases[] = {
        {"a missing folder", "package game.zip\nfolder gone\ncheck-file v.txt\n", {}, "the folder of package game.zip is missing"},
        {"a check file outside its folder", "package game.zip\nfolder game\ncheck-file ../outside.txt\n", {},
         "must be a relative path without \"..\""},
        {"a missing check file", "package game.zip\nfolder game\ncheck-file nothing.txt\n", {},
         "The check file is not a regular file inside the folder"},
        {"a name some drive refuses", "package bad.zip\nfolder bad\ncheck-file ok.txt\n", {},
         "package bad.zip: Invalid argument: Not a name every drive can hold"},
        {"a package name some drive refuses", "package bad?.zip\nfolder game\ncheck-file version.txt\n", {},
         "Not a name every drive can hold"},
        {"two packages with one name",
         "package game.zip\nfolder game\ncheck-file version.txt\npackage Game.zip\nfolder music\ncheck-file theme.ogg\n", {},
         "line 4: package Game.zip has the name of the package of line 1"},
        {"an unknown key", "package game.zip\nfolder game\ncheck-file version.txt\ncritcal\n", {},
         "line 4: unknown key \"critcal\""},
        {"a package without its check file", "package game.zip\nfolder game\n", {}, "package game.zip has no check-file"},
        {"no package", "# nothing yet\n", {}, "describes no package"},
        {"a server that is not https", RELEASE, {"--server", "http://updates.example.org"}, "must be an https address"},
        {"a key that is not a file", RELEASE, {"--key", path("release")}, "not a regular file"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        writeTree(path("release"), {{"release.txt", c.release}});
        std::vector<std::string> args = {"publish", path("release/release.txt"), path("tree"), "--server", SERVER};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const auto result = vt::test::runToEnd(vt::test::packageTool(), args);

        EXPECT_NE(0, result.exitCode) << result.output;
        EXPECT_NE(std::string::npos, result.output.find(c.message)) << result.output;
        EXPECT_EQ(published, FileTools::readFile(inTree("tree", "vtupdate.info")));
        EXPECT_FALSE(Poco::File(path("tree.new")).exists());
    }
}

TEST_F(VtPublishTest, SignRaisesTheSequenceAndRefusesWhatIsNoDescriptor)
{
    ASSERT_EQ(0, vt::test::runToEnd(vt::test::packageTool(), {"keygen", path("maker.key"), path("maker.pub")}).exitCode);
    const std::string line = "game.zip:" + vt::test::md5Of("game") + ":game.jar:" + vt::test::md5Of("jar") + ":game:4::false\n";
    // Signed before by a clock far ahead: the next sequence still rises.
    writeTree(scratch.path(), {{"vtupdate.info", line + "vtupdate-sequence 4000000000\n"}, {"game.zip", "package bytes"}});

    const auto sign = vt::test::runToEnd(vt::test::packageTool(), {"sign", path("maker.key"), path("vtupdate.info")});

    ASSERT_EQ(0, sign.exitCode) << sign.output;
    // The package beside it is bound by its SHA-256 too.
    EXPECT_EQ(line + "vtupdate-sequence 4000000001\nvtupdate-sha256 game.zip " + vt::test::sha256Of("package bytes") + "\n",
              FileTools::readFile(path("vtupdate.info")));
    EXPECT_EQ("", vt::updater::UpdateSignature(FileTools::readFile(path("maker.pub")))
                      .problemWith(FileTools::readFile(path("vtupdate.info")), FileTools::readFile(path("vtupdate.info.sig"))));

    // Signed again after the package changed: its one line follows it.
    writeTree(scratch.path(), {{"game.zip", "other bytes"}});
    ASSERT_EQ(0, vt::test::runToEnd(vt::test::packageTool(), {"sign", path("maker.key"), path("vtupdate.info")}).exitCode);
    EXPECT_EQ(line + "vtupdate-sequence 4000000002\nvtupdate-sha256 game.zip " + vt::test::sha256Of("other bytes") + "\n",
              FileTools::readFile(path("vtupdate.info")));
    // Without the package there is nothing to bind it by: nothing is written.
    Poco::File(path("game.zip")).remove();
    const auto missing = vt::test::runToEnd(vt::test::packageTool(), {"sign", path("maker.key"), path("vtupdate.info")});
    EXPECT_EQ(1, missing.exitCode) << missing.output;
    EXPECT_NE(std::string::npos, missing.output.find("the package game.zip must be beside the descriptor")) << missing.output;
    EXPECT_NE(std::string::npos, FileTools::readFile(path("vtupdate.info")).find("vtupdate-sequence 4000000002\n"));
    writeTree(scratch.path(), {{"game.zip", "other bytes"}});

    // A folder would read as an empty descriptor.
    Poco::File(path("folder")).createDirectories();
    const auto folder = vt::test::runToEnd(vt::test::packageTool(), {"sign", path("maker.key"), path("folder")});
    EXPECT_EQ(1, folder.exitCode) << folder.output;
    EXPECT_NE(std::string::npos, folder.output.find("the descriptor is not a regular file")) << folder.output;
    EXPECT_FALSE(Poco::File(path("folder.sig")).exists());

    // A key others can read still signs, with a warning.
    ASSERT_EQ(0, ::chmod(path("maker.key").c_str(), 0644));
    const auto exposed = vt::test::runToEnd(vt::test::packageTool(), {"sign", path("maker.key"), path("vtupdate.info")});
    EXPECT_EQ(0, exposed.exitCode) << exposed.output;
    EXPECT_NE(std::string::npos, exposed.output.find("warning: the private key " + path("maker.key") +
                                                     " can be read by others (mode 0644)"))
        << exposed.output;
}
