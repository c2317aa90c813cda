#include "support/BuildPaths.h"
#include "support/ChildProcess.h"
#include "support/FreePort.h"
#include "support/NginxServer.h"
#include "support/TestHttpsServer.h"
#include "support/TestPackages.h"
#include "support/ZipBytes.h"
#include "vtutil/FileTools.h"
#include "vtutil/FileUtils.h"

#include <Poco/File.h>
#include <Poco/TemporaryFile.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using vt::test::writeTree;
using vt::util::FileTools;
using vt::util::FileUtils;

namespace {

const std::string RELEASE = "package game.zip\nfolder game\ncheck-file version.txt\ntarget-dir game\n"
                            "package music.zip\nfolder music\ncheck-file theme.ogg\n";
const std::string GOOD = "OK: a drive would install all 2 packages\n";

/// A release published with the maker's key into a tree that nginx serves,
/// and the maker's check of it as a drive built with that key fetches it.
class UpdateTreeCheckTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Poco::File(scratch.path()).createDirectories();
        writeTree(path("release"), {{"release.txt", RELEASE},
                                    {"game/version.txt", "2.0"},
                                    {"game/bin/game.jar", std::string(30000, 'g')},
                                    {"music/theme.ogg", "la la"}});
        ASSERT_EQ(0, tool({"keygen", path("maker.key"), path("maker.pub")}).exitCode);
        publicKey = FileTools::readFile(path("maker.pub"));
        nginx = std::make_unique<vt::test::NginxServer>(path("tree"));
        publishFor(nginx->baseAddress());
    }

    /// Publishes the release into the tree, its API naming server.
    void publishFor(const std::string& server) const
    {
        const auto published = tool({"publish", path("release/release.txt"), path("tree"), "--server", server, "--key",
                                     path("maker.key")});
        ASSERT_EQ(0, published.exitCode) << published.output;
    }

    std::string path(const std::string& relative) const { return FileUtils::join(scratch.path(), relative); }
    std::string served(const std::string& name) const { return path("tree/sw/00-updates/" + name); }

    static vt::test::RunResult tool(const std::vector<std::string>& args)
    {
        return vt::test::runToEnd(vt::test::packageTool(), args, "", {}, 120000);
    }

    vt::test::RunResult check(const std::string& server, const std::vector<std::string>& extra = {}) const
    {
        std::vector<std::string> args = {"check", server, "--public-key", publicKey};
        args.insert(args.end(), extra.begin(), extra.end());
        return tool(args);
    }

    /// Rewrites the served descriptor and signs it again, as a maker editing it by hand would.
    void editDescriptor(const std::function<std::string(const std::string&)>& edit) const
    {
        writeTree(path("tree/sw/00-updates"), {{"vtupdate.info", edit(FileTools::readFile(served("vtupdate.info")))}});
        ASSERT_EQ(0, tool({"sign", path("maker.key"), served("vtupdate.info")}).exitCode);
    }

    /// The descriptor's line of a package with one field replaced.
    static std::string replaceField(const std::string& descriptor, const std::string& package, std::size_t field,
                                    const std::string& value)
    {
        const std::size_t start = descriptor.find(package + ":");
        const std::size_t end = descriptor.find('\n', start);
        return descriptor.substr(0, start) + vt::test::withField(descriptor.substr(start, end - start), field, value)
               + descriptor.substr(end);
    }

    Poco::TemporaryFile scratch;
    std::string publicKey;
    std::unique_ptr<vt::test::NginxServer> nginx;
};

}

TEST_F(UpdateTreeCheckTest, AGoodTreeOnARealServerPasses)
{
    for (const auto& extra : {std::vector<std::string>{}, std::vector<std::string>{"--sample"}})
    {
        const auto result = check(nginx->baseAddress(), extra);
        EXPECT_EQ(0, result.exitCode) << result.output;
        EXPECT_EQ(0u, result.output.find(GOOD.substr(0, GOOD.size() - 1))) << result.output;
    }
}

TEST_F(UpdateTreeCheckTest, AServerThatIgnoresRangesIsNamedButInstalls)
{
    vt::test::NginxServer wholeFiles(path("tree"), false);
    publishFor(wholeFiles.baseAddress());

    const auto result = check(wholeFiles.baseAddress());

    EXPECT_EQ(0, result.exitCode) << result.output;
    EXPECT_EQ(0u, result.output.find("warning: the server ignores ranges (200 OK to a range request for "
                                     + wholeFiles.baseAddress() + "/sw/00-updates/game.zip)"))
        << result.output;
    EXPECT_NE(std::string::npos, result.output.find(GOOD)) << result.output;
}

TEST_F(UpdateTreeCheckTest, EachProblemOfABrokenTreeIsNamed)
{
    const std::string pristine = path("pristine");
    ASSERT_EQ(0, vt::test::runToEnd("cp", {"-a", path("tree"), pristine}).exitCode);

    struct Case
    {
        const char* what;
        std::function<void()> spoil;
        std::string problem;
    };
    const Case cases[] = {
        {"a package missing", [&] { Poco::File(served("music.zip")).remove(); },
         "error: package music.zip missing at " + nginx->baseAddress() + "/sw/00-updates/music.zip (404 Not Found)"},
        {"a package with another digest",
         [&] {
             std::string bytes = FileTools::readFile(served("game.zip"));
             bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 1);
             writeTree(path("tree/sw/00-updates"), {{"game.zip", bytes}});
         },
         "error: package game.zip has another digest"},
        {"a package of another size",
         [&] { editDescriptor([](const std::string& d) { return replaceField(d, "music.zip", 6, "99"); }); },
         "where the descriptor gives 99: drives built with the key refuse it"},
        {"a package without a companion",
         [&] {
             const std::string bytes = vt::test::zipBytes({{"theme.ogg", "la la"}});
             writeTree(path("tree/sw/00-updates"), {{"music.zip", bytes}});
             editDescriptor([&](const std::string& d) {
                 return replaceField(replaceField(d, "music.zip", 2, vt::test::md5Of(bytes)), "music.zip", 6,
                                     std::to_string(bytes.size()));
             });
         },
         "error: package music.zip is refused by drives: "},
        {"a check file the package does not hold",
         [&] { editDescriptor([](const std::string& d) { return replaceField(d, "game.zip", 3, "version.text"); }); },
         "error: package game.zip does not hold its check file version.text"},
        {"a line of the wrong field count",
         [&] { editDescriptor([](const std::string& d) { return d + "extra.zip:0123\n"; }); },
         "error: descriptor line 4 is dropped by drives: it has 2 fields where 8 are needed: extra.zip:0123"},
        {"a line whose size is no number",
         [&] {
             editDescriptor([](const std::string& d) {
                 return d + "extra.zip:" + vt::test::md5Of("x") + ":a.txt:" + vt::test::md5Of("a") + "::12kB::false\n";
             });
         },
         "error: descriptor line 4 is dropped by drives: Exception parsing UpdateEntry: "},
        {"a descriptor changed after signing",
         [&] { writeTree(path("tree/sw/00-updates"), {{"vtupdate.info", FileTools::readFile(served("vtupdate.info")) + "\n"}}); },
         "error: the signature does not verify: the signature does not match"},
        {"no signature", [&] { Poco::File(served("vtupdate.info.sig")).remove(); },
         "error: signature missing at " + nginx->baseAddress() + "/sw/00-updates/vtupdate.info.sig (404 Not Found)"},
        {"no descriptor", [&] { Poco::File(served("vtupdate.info")).remove(); }, "error: descriptor missing at "},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        vt::test::removeTree(path("tree"));
        ASSERT_EQ(0, vt::test::runToEnd("cp", {"-a", pristine, path("tree")}).exitCode);
        c.spoil();

        const auto result = check(nginx->baseAddress());

        EXPECT_EQ(1, result.exitCode) << result.output;
        EXPECT_NE(std::string::npos, result.output.find(c.problem)) << result.output;
        EXPECT_NE(std::string::npos, result.output.find(" drives from installing the update")) << result.output;
    }
}

TEST_F(UpdateTreeCheckTest, AServerADriveCannotTrustOrReachIsNamed)
{
    Poco::TemporaryFile root;
    Poco::File(root.path()).createDirectories();
    vt::test::TestHttpsServer otherHost(root.path(), vt::test::TestHttpsServer::Behaviour::WrongHostCertificate);
    const std::string closed = "https://127.0.0.1:" + std::to_string(vt::test::freePort());

    const struct
    {
        std::string server;
        std::string problem;
    } cases[] = {
        {otherHost.baseAddress(), "error: bad certificate or TLS failure at " + otherHost.baseAddress() + "/api"},
        {closed, "error: unreachable: " + closed + "/api"},
        {"http://127.0.0.1:1", "error: not an https address"},
    };
    for (const auto& c : cases)
    {
        const auto result = check(c.server);
        EXPECT_EQ(1, result.exitCode) << result.output;
        EXPECT_EQ(0u, result.output.find(c.problem)) << result.output;
    }
}
