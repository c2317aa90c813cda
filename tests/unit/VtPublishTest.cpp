#include "support/BuildPaths.h"
#include "support/ChildProcess.h"
#include "support/TestPackages.h"
#include "vtupdater/descriptor/ApiReply.h"
#include "vtupdater/descriptor/PackageEntryList.h"
#include "vtupdater/descriptor/UpdateInfo.h"
#include "vtupdater/descriptor/UpdateSequence.h"
#include "vtupdater/descriptor/UpdateSignature.h"
#include "vtupdater/unpack/ZipDirectory.h"
#include "vtutil/FileTools.h"
#include "vtutil/FileUtils.h"

#include <Poco/File.h>
#include <Poco/TemporaryFile.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <sstream>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

using vt::test::writeTree;
using vt::updater::PackageEntryList;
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

    /// Every path below folder with what it is: a file's content, a link's target.
    static std::string listing(const std::string& folder)
    {
        std::string result;
        DIR* dir = ::opendir(folder.c_str());
        if (dir == nullptr) return "";
        std::vector<std::string> names;
        while (const dirent* entry = ::readdir(dir))
        {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        ::closedir(dir);
        std::sort(names.begin(), names.end());
        for (const auto& name : names)
        {
            const std::string path = FileUtils::join(folder, name);
            struct stat status;
            ::lstat(path.c_str(), &status);
            if (S_ISLNK(status.st_mode))
            {
                char target[4096];
                const ssize_t length = ::readlink(path.c_str(), target, sizeof(target));
                result += path + " -> " + std::string(target, length > 0 ? static_cast<std::size_t>(length) : 0) + "\n";
            }
            else if (S_ISDIR(status.st_mode))
            {
                result += path + "/\n" + listing(path);
            }
            else
            {
                result += path + ": " + FileTools::readFile(path) + "\n";
            }
        }
        return result;
    }

    Poco::TemporaryFile scratch;
};

}

TEST_F(VtPublishTest, MakesTheWholeTreeTheSameBytesEachTime)
{
    const auto first = publish("tree");
    ASSERT_EQ(0, first.exitCode) << first.output;
    EXPECT_NE(std::string::npos, first.output.find("game.zip: new\nmusic.zip: new\n")) << first.output;
    EXPECT_EQ(std::string::npos, first.output.find("signature")) << first.output;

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

    // Any change of a package's line is a change a drive acts on.
    writeTree(path("release"), {{"release.txt", RELEASE + "critical\n"}});
    const auto critical = publish("tree");
    ASSERT_EQ(0, critical.exitCode) << critical.output;
    EXPECT_NE(std::string::npos, critical.output.find("game.zip: unchanged\nmusic.zip: changed\n")) << critical.output;
    writeTree(path("release"), {{"release.txt", RELEASE + "critical\nnote Music, remastered\n"}});
    const auto noted = publish("tree");
    EXPECT_NE(std::string::npos, noted.output.find("music.zip: changed\n")) << noted.output;
    const auto same = publish("tree");
    EXPECT_NE(std::string::npos, same.output.find("game.zip: unchanged\nmusic.zip: unchanged\n")) << same.output;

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
        EXPECT_NE(std::string::npos, result.output.find("then vtupdate.info and its signature, then api")) << result.output;
        const std::string descriptor = FileTools::readFile(inTree("tree", "vtupdate.info"));
        EXPECT_EQ("", verifier.problemWith(descriptor, FileTools::readFile(inTree("tree", "vtupdate.info.sig"))));
        EXPECT_EQ(2u, readDescriptor(descriptor)->entries.size());
        const Poco::UInt64 sequence = UpdateSequence::of(descriptor);
        EXPECT_GT(sequence, previous) << descriptor;
        previous = sequence;
    }
}

TEST_F(VtPublishTest, WithAKeyEachPackageHasItsSignedListOfEntriesAndWithoutOneNone)
{
    ASSERT_EQ(0, vt::test::runToEnd(vt::test::packageTool(), {"keygen", path("maker.key"), path("maker.pub")}).exitCode);
    const auto result = publish("signed", {"--key", path("maker.key")});
    ASSERT_EQ(0, result.exitCode) << result.output;
    const auto bound = PackageEntryList::digestsIn(FileTools::readFile(inTree("signed", "vtupdate.info")));
    ASSERT_EQ(2u, bound.size());
    for (const std::string name : {"game.zip", "music.zip"})
    {
        const std::string text = FileTools::readFile(inTree("signed", name + PackageEntryList::FILE_SUFFIX));
        ASSERT_EQ(1u, bound.count(name)) << name;
        EXPECT_EQ(PackageEntryList::sha256Of(text), bound.at(name)) << name;
        // Every entry, in the order of the package's directory, with its figures.
        std::vector<std::string> directory;
        vt::updater::ZipDirectory::walkDirectory(inTree("signed", name), [&](const vt::updater::ArchiveEntry& entry,
                                                                              Poco::UInt64, Poco::UInt16) {
            directory.push_back(entry.name + " " + std::to_string(entry.size) + " " + std::to_string(entry.crc));
        });
        std::vector<std::string> listed;
        const PackageEntryList list = PackageEntryList::parse(text);
        for (const auto& entry : list.entries())
            listed.push_back(entry.name + " " + std::to_string(entry.size) + " " + std::to_string(entry.crc32));
        EXPECT_EQ(directory, listed) << name;
    }
    // The digests are of the unpacked bytes, deflated (the jar) or stored.
    const auto game = PackageEntryList::parse(FileTools::readFile(inTree("signed", "game.zip.entries")));
    const std::string jar(20000, 'j');
    ASSERT_NE(nullptr, game.find("lib/game.jar"));
    EXPECT_EQ(vt::test::sha256Of(jar), game.find("lib/game.jar")->sha256);
    EXPECT_EQ(vt::test::md5Of(jar), game.find("lib/game.jar")->md5);
    const auto music = PackageEntryList::parse(FileTools::readFile(inTree("signed", "music.zip.entries")));
    ASSERT_NE(nullptr, music.find("theme.ogg"));
    EXPECT_EQ(vt::test::sha256Of("la la"), music.find("theme.ogg")->sha256);

    // Unsigned, the tree is as it always was.
    ASSERT_EQ(0, publish("plain").exitCode);
    EXPECT_FALSE(Poco::File(inTree("plain", "game.zip.entries")).exists());
    EXPECT_TRUE(PackageEntryList::digestsIn(FileTools::readFile(inTree("plain", "vtupdate.info"))).empty());
}

TEST_F(VtPublishTest, APackageTakenOutIsRetiredInsideTheSignedBytesUntilItComesBack)
{
    ASSERT_EQ(0, vt::test::runToEnd(vt::test::packageTool(), {"keygen", path("maker.key"), path("maker.pub")}).exitCode);
    const vt::updater::UpdateSignature verifier(FileTools::readFile(path("maker.pub")));
    const auto descriptorAfter = [this, &verifier](const std::string& release) {
        writeTree(path("release"), {{"release.txt", release}});
        const auto result = publish("tree", {"--key", path("maker.key")});
        EXPECT_EQ(0, result.exitCode) << result.output;
        const std::string descriptor = FileTools::readFile(inTree("tree", "vtupdate.info"));
        EXPECT_EQ("", verifier.problemWith(descriptor, FileTools::readFile(inTree("tree", "vtupdate.info.sig"))));
        return descriptor;
    };
    const std::string withoutMusic = RELEASE.substr(0, RELEASE.find("\n# The music"));
    EXPECT_EQ(std::string::npos, descriptorAfter(RELEASE).find("vtupdate-retired"));

    // Taken out, and still retired in the next release: a drive that skipped one must learn of it.
    for (int release = 0; release < 2; ++release)
    {
        const std::string descriptor = descriptorAfter(withoutMusic);
        EXPECT_NE(std::string::npos, descriptor.find("\nvtupdate-retired music.zip\n")) << descriptor;
        const auto info = readDescriptor(descriptor);
        ASSERT_EQ(1u, info->entries.size()) << descriptor;
        EXPECT_EQ(std::set<std::string>{"music.zip"}, info->retired);
    }
    // Back in the release, it is no longer retired.
    EXPECT_EQ(std::string::npos, descriptorAfter(RELEASE).find("vtupdate-retired")) << FileTools::readFile(inTree("tree", "vtupdate.info"));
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

TEST_F(VtPublishTest, AnOutputFolderHoldingAnythingButAnEarlierTreeIsRefusedAndLeftAlone)
{
    writeTree(path("notes"), {{"todo.txt", "ship it"}});
    writeTree(path("moved"), {});
    writeTree(path("moved.old"), {{"archive.txt", "old but mine"}});
    writeTree(path("plain"), {{"x", ""}});
    ASSERT_EQ(0, ::symlink(path("release").c_str(), path("link").c_str()));
    struct Case
    {
        std::string output;
        std::string reason;
    };
    std::vector<Case> cases = {
        {path("release"), "the output folder " + path("release") + " is the release description's folder"},
        {scratch.path(), " holds the release description's folder " + path("release")},
        {path("release/game"), " is the folder of package game.zip"},
        {path("release/music/tree"), " lies inside the folder of package music.zip"},
        {path("link/tree"), " lies inside the release description's folder"},
        {path("notes"), "the output folder " + path("notes") + " holds files, and is no update tree"},
        {path("plain/x"), " is there and is not a folder"},
        {path("moved"), "the folder for the old tree " + path("moved.old") + " holds files"},
        {path("empty"), "the staging folder " + path("empty.new") + " holds files"},
    };
    writeTree(path("empty.new"), {{"notes.txt", "not a tree"}});
    Poco::File(path("keys")).createDirectories();
    ASSERT_EQ(0, vt::test::runToEnd(vt::test::packageTool(), {"keygen", path("keys/maker.key"), path("keys/maker.pub")}).exitCode);
    cases.push_back({path("keys"), "the output folder " + path("keys") + " holds the private key " + path("keys/maker.key")});
    const std::string before = listing(scratch.path());
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.output);
        const auto result = vt::test::runToEnd(vt::test::packageTool(), {"publish", path("release/release.txt"), c.output,
                                                                         "--server", SERVER, "--key", path("keys/maker.key")});

        EXPECT_EQ(1, result.exitCode) << result.output;
        EXPECT_NE(std::string::npos, result.output.find(c.reason)) << result.output;
        EXPECT_NE(std::string::npos, result.output.find("publish changed nothing")) << result.output;
        EXPECT_EQ(before, listing(scratch.path()));
    }
}

TEST_F(VtPublishTest, AnEarlierTreeAndWhatAFailedPublishLeftAreReplaced)
{
    // As the tool wrote trees before it marked them.
    writeTree(path("tree"), {{"api", "<update/>"}, {"sw/00-updates/vtupdate.info", "old.zip:x\n"},
                             {"sw/00-updates/old.zip", "old"}});
    const auto first = publish("tree");
    ASSERT_EQ(0, first.exitCode) << first.output;
    EXPECT_NE(std::string::npos, first.output.find("old.zip: removed")) << first.output;
    EXPECT_FALSE(Poco::File(inTree("tree", "old.zip")).exists());
    EXPECT_TRUE(Poco::File(path("tree/.vtpackage-tree")).exists());

    // A staging folder and an old tree left by a run cut short.
    ASSERT_EQ(0, vt::test::runToEnd("cp", {"-a", path("tree"), path("tree.new")}).exitCode);
    ASSERT_EQ(0, vt::test::runToEnd("cp", {"-a", path("tree"), path("tree.old")}).exitCode);
    const auto second = publish("tree");
    ASSERT_EQ(0, second.exitCode) << second.output;
    EXPECT_FALSE(Poco::File(path("tree.new")).exists());
    EXPECT_FALSE(Poco::File(path("tree.old")).exists());
    EXPECT_TRUE(Poco::File(inTree("tree", "game.zip")).exists());
}

TEST_F(VtPublishTest, AProgramWithoutItsExecuteBitIsPublishedWithAWarning)
{
    const struct
    {
        const char* what;
        const char* targetDir;
        mode_t mode;
        bool warned;
    } cases[] = {
        {"the program without its execute bit", "", 0644, true},
        {"the program with it", "", 0755, false},
        {"a file of that name elsewhere in the product", "tools", 0644, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        writeTree(path("release"), {{"release.txt", RELEASE + "\npackage program.zip\nfolder program\ncheck-file vtbootstrap\n"
                                                    + (std::string(c.targetDir).empty() ? "" : "target-dir " + std::string(c.targetDir) + "\n")},
                                    {"program/vtbootstrap", "#!/bin/sh\n"}});
        ASSERT_EQ(0, ::chmod(path("release/program/vtbootstrap").c_str(), c.mode));
        const auto result = publish("tree");
        EXPECT_EQ(0, result.exitCode) << result.output;
        EXPECT_EQ(c.warned, result.output.find("vtpackage: warning: package program.zip holds vtbootstrap without its "
                                               "owner's execute bit: drives that keep modes install it and then cannot "
                                               "start it\n") != std::string::npos)
            << result.output;
        EXPECT_TRUE(Poco::File(inTree("tree", "program.zip")).exists());
    }
}

TEST_F(VtPublishTest, AFileFat32CannotHoldIsPublishedWithAWarning)
{
    // Sparse: 4 GiB of size on next to no disk; packing it still reads it all.
    writeTree(path("release"), {{"game/data/world.pak", ""}});
    ASSERT_EQ(0, ::truncate(path("release/game/data/world.pak").c_str(), 4LL << 30));

    const auto result = vt::test::runToEnd(vt::test::packageTool(),
                                           {"publish", path("release/release.txt"), path("tree"), "--server", SERVER},
                                           "", {}, 240000);

    EXPECT_EQ(0, result.exitCode) << result.output;
    EXPECT_NE(std::string::npos, result.output.find("vtpackage: warning: package game.zip holds data/world.pak, 4 GiB or "
                                                    "more: drives formatted FAT32 cannot hold it\n"))
        << result.output;
    EXPECT_EQ(std::string::npos, result.output.find("music.zip holds")) << result.output;
    EXPECT_TRUE(Poco::File(inTree("tree", "game.zip")).exists());
}
