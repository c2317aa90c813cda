// The maker's check tells what a drive at the previous release would fetch
// of a new one: the same bytes nginx then sends to such a drive's update.

#include "vtupdater/SoftwareUpdater.h"
#include "vtupdater/download/HttpUpdateSource.h"

#include "support/BuildPaths.h"
#include "support/ChildProcess.h"
#include "support/EngineTest.h"
#include "support/NginxServer.h"
#include "support/TestPackages.h"
#include "vtpackage/PreviousRelease.h"
#include "vtutil/Constants.h"
#include "vtutil/FileTools.h"
#include "vtutil/FileUtils.h"

#include <Poco/File.h>
#include <Poco/StringTokenizer.h>
#include <Poco/TemporaryFile.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using vt::package::PreviousRelease;
using vt::test::FileTree;
using vt::updater::HttpUpdateSource;
using vt::updater::SoftwareUpdater;
using vt::util::FileUtils;

const std::string RELEASE = "package game.zip\nfolder game\ncheck-file version.txt\ntarget-dir game\n"
                            "package music.zip\nfolder music\ncheck-file theme.ogg\ntarget-dir music\n";
const std::string WITH_EXTRA = RELEASE + "package extra.zip\nfolder extra\ncheck-file extra.txt\n";

class PreviousReleaseFetch : public vt::test::EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        Poco::File(scratch.path()).createDirectories();
        nginx = std::make_unique<vt::test::NginxServer>(path("tree"));
    }

    std::string path(const std::string& relative) const { return FileUtils::join(scratch.path(), relative); }

    static vt::test::RunResult tool(const std::vector<std::string>& args)
    {
        return vt::test::runToEnd(vt::test::packageTool(), args, "", {}, 120000);
    }

    /// Publishes the release folder's description into the tree nginx
    /// serves: signed, with the lists of entries, when the drive has a key.
    void publish(const std::string& release, const FileTree& files) const
    {
        if (Poco::File(path("release")).exists()) Poco::File(path("release")).remove(true);
        FileTree tree = files;
        tree["release.txt"] = release;
        vt::test::writeTree(path("release"), tree);
        std::vector<std::string> args = {"publish", path("release/release.txt"), path("tree"), "--server",
                                         nginx->baseAddress()};
        if (!publicKey.empty()) args.insert(args.end(), {"--key", path("maker.key")});
        const auto published = tool(args);
        ASSERT_EQ(0, published.exitCode) << published.output;
    }

    /// One start of the drive: the check, and the run when something is due.
    void start()
    {
        SoftwareUpdater updater(
            paths, new HttpUpdateSource(nginx->baseAddress(), vt::util::RequestLimit::DEFAULT_BUDGET_MS, publicKey));
        updater.setUpdateFile(vt::UPDATE_FILE_NAME);
        updater.setListener(&listener);
        if (updater.checkForUpdates() != 0) updater.run();
    }

    /// Body bytes nginx sent for each package in the access log's lines from the first'th on.
    std::map<std::string, Poco::UInt64> bytesSentFrom(std::size_t first) const
    {
        std::map<std::string, Poco::UInt64> sent;
        std::istringstream log(nginx->settledAccessLog());
        std::string line;
        for (std::size_t number = 0; std::getline(log, line); ++number)
        {
            if (number < first) continue;
            const Poco::StringTokenizer fields(line, " ", Poco::StringTokenizer::TOK_IGNORE_EMPTY);
            const std::string prefix = "/sw/00-updates/";
            if (fields.count() < 3 || fields[1].compare(0, prefix.size(), prefix) != 0) continue;
            sent[fields[1].substr(prefix.size())] += std::stoull(fields[fields.count() - 1]);
        }
        return sent;
    }

    static std::size_t lineCount(const std::string& text)
    {
        return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    }

    std::string packageSize(const std::string& name) const
    {
        return PreviousRelease::grouped(Poco::File(path("tree/sw/00-updates/" + name)).getSize());
    }

    /// Makes the maker's key pair; the drive carries the public key from then on.
    void useKey()
    {
        const auto keygen = tool({"keygen", path("maker.key"), path("maker.pub")});
        ASSERT_EQ(0, keygen.exitCode) << keygen.output;
        publicKey = vt::util::FileTools::readFile(path("maker.pub"));
    }

    Poco::TemporaryFile scratch;
    std::unique_ptr<vt::test::NginxServer> nginx;
    /// The key the drive's program is built with; none by default.
    std::string publicKey;
};

}

TEST_F(PreviousReleaseFetch, TheCheckCountsTheBytesADriveAtThePreviousReleaseFetches)
{
    const FileTree first = {{"game/version.txt", "1"},
                            {"game/bulk.bin", vt::test::noise(400000, 1)},
                            {"game/a.txt", "a 1"},
                            {"game/sub/b.txt", "b 1"},
                            {"music/theme.ogg", "la la"}};
    const struct
    {
        const char* what;
        bool keyed;  ///< the drive built with the maker's key, the tree signed
        FileTree changes;
        std::string game;  ///< how the line of game.zip ends after its counts
        bool parts;        ///< whether the drive fetches only its changed files
    } cases[] = {
        {"one file changed", false, {{"game/version.txt", "2"}, {"game/a.txt", "a 2"}}, " bytes (2 of 4 files changed)",
         true},
        {"most of it changed", false, {{"game/version.txt", "2"}, {"game/bulk.bin", vt::test::noise(400000, 2)}},
         " bytes, fetched whole: its changed files are more than half of it", false},
        // The signed list of entries travels too, and counts.
        {"one file changed, signed", true, {{"game/version.txt", "2"}, {"game/a.txt", "a 2"}},
         " bytes (2 of 4 files changed)", true},
    };
    for (const auto& c : cases)
    {
        if (c.keyed) useKey();
        publish(RELEASE, first);
        start();
        ASSERT_EQ("1", productFile("game/version.txt")) << c.what;
        if (Poco::File(path("previous")).exists()) Poco::File(path("previous")).remove(true);
        Poco::File(path("tree")).copyTo(path("previous"));
        FileTree second = first;
        for (const auto& [name, content] : c.changes) second[name] = content;
        second["extra/extra.txt"] = "new";
        publish(WITH_EXTRA, second);

        std::vector<std::string> checkArgs = {"check", nginx->baseAddress(), "--previous", path("previous")};
        if (c.keyed) checkArgs.insert(checkArgs.end(), {"--public-key", path("maker.pub")});
        const auto check = tool(checkArgs);
        EXPECT_EQ(0, check.exitCode) << check.output;
        const std::size_t before = lineCount(nginx->settledAccessLog());
        start();
        EXPECT_EQ("2", productFile("game/version.txt")) << c.what;
        EXPECT_EQ("new", productFile("extra.txt")) << c.what;
        auto sent = bytesSentFrom(before);
        // What a drive fetches of a package is the package's and its list's bytes.
        EXPECT_EQ(c.keyed, sent["game.zip.entries"] > 0) << c.what;
        sent["game.zip"] += sent["game.zip.entries"];
        EXPECT_EQ(0u, sent["music.zip"]) << c.what;
        const Poco::UInt64 gameSize = Poco::File(path("tree/sw/00-updates/game.zip")).getSize();
        EXPECT_EQ(c.parts, sent["game.zip"] < gameSize) << c.what << ": " << sent["game.zip"];
        // A new package goes whole, after its directory is read: its folder, the product's, is there.
        EXPECT_GT(sent["extra.zip"], Poco::File(path("tree/sw/00-updates/extra.zip")).getSize()) << c.what;

        const std::string expected =
            "game.zip: " + PreviousRelease::grouped(sent["game.zip"]) + " of " + packageSize("game.zip") + c.game + "\n"
            + "music.zip: 0 of " + packageSize("music.zip")
            + " bytes (its check file is as the previous release installed it)\n" + "extra.zip: "
            + PreviousRelease::grouped(sent["extra.zip"]) + " of " + packageSize("extra.zip")
            + " bytes, fetched whole: it is new\n" + "A drive at the previous release would fetch "
            + PreviousRelease::grouped(sent["game.zip"] + sent["extra.zip"]) + " of "
            + PreviousRelease::grouped(Poco::File(path("tree/sw/00-updates/game.zip")).getSize()
                                       + Poco::File(path("tree/sw/00-updates/music.zip")).getSize()
                                       + Poco::File(path("tree/sw/00-updates/extra.zip")).getSize())
            + " bytes\n";
        EXPECT_NE(std::string::npos, check.output.find(expected)) << c.what << "\n" << check.output;
        publicKey.clear();
        TearDown();
        SetUp();
    }
}

TEST_F(PreviousReleaseFetch, APreviousTreeWithoutADescriptorIsAProblem)
{
    publish(RELEASE, {{"game/version.txt", "1"}, {"music/theme.ogg", "la la"}});
    Poco::File(path("empty")).createDirectories();
    const auto check = tool({"check", nginx->baseAddress(), "--previous", path("empty")});
    EXPECT_EQ(1, check.exitCode) << check.output;
    EXPECT_NE(std::string::npos, check.output.find("error: the previous release cannot be read: ")) << check.output;
}
