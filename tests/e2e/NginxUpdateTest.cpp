// Whole runs of the built program against Debian's nginx serving a static
// update tree, as a maker hosts updates: a normal update, transfers cut by a
// relay and continued, a run killed mid-transfer and continued by the next,
// and a package replaced on the server between the two runs.

#include "support/ChildProcess.h"
#include "support/DroppingProxy.h"
#include "support/FatattrStub.h"
#include "support/BuildPaths.h"
#include "support/NginxServer.h"
#include "support/TestAuthority.h"
#include "support/ProgramDrive.h"
#include "support/TestPackages.h"
#include "support/WaitUntil.h"
#include "support/XvfbDisplay.h"

#include <Poco/File.h>
#include <Poco/String.h>
#include <Poco/TemporaryFile.h>
#include <Poco/Timestamp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>

using vt::test::ChildProcess;
using vt::test::DroppingProxy;
using vt::test::NginxServer;
using vt::test::ProgramDrive;
using vt::test::readWholeFile;

namespace {

const int RUN_TIMEOUT_MS = 60000;

std::size_t count(const std::string& text, const std::string& part)
{
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

/// A drive with version 1 of the game, and nginx serving version 2 as one package.
class NginxUpdate : public ::testing::Test
{
protected:
    void SetUp() override
    {
        vt::test::ensureDisplay();
        publish("version 2");
        drive.setProperty("auto_update", "true");
        drive.setProperty("update_server", nginx.baseAddress());
        drive.setProperty("log_level", "6");
        vt::test::writeTree(drive.path(), {{"game/game.jar", "version 1"}});
    }

    /// Builds the package of that version of the game into nginx's tree, with its descriptor.
    void publish(const std::string& version) { publish(version, version); }

    /// The same with the art of another version.
    void publish(const std::string& version, const std::string& artVersion)
    {
        vt::package::PackageBuilder::Options options;
        options.checkFile = "game.jar";
        options.targetDir = "game";
        const vt::test::TestPackage built =
            vt::test::buildPackage(scratch.path(), "game.zip", {{"game.jar", version}, {"art.bin", art + artVersion}}, options);
        Poco::File(built.file).copyTo(nginx.updatesFolder() + "/game.zip");
        vt::test::writeFile(nginx.updatesFolder() + "/vtupdate.info", built.line + "\n");
        package = built;
        packageSize = Poco::File(built.file).getSize();
    }

    /// One run of the program to its end; answers its log.
    std::string runToEnd()
    {
        ChildProcess run(drive.programPath(), {}, "/", env);
        EXPECT_EQ(0, run.waitFor(RUN_TIMEOUT_MS)) << run.output();
        return drive.readLog();
    }

    bool installed(const std::string& version) const
    {
        return readWholeFile(drive.file("game/game.jar")) == version &&
               readWholeFile(drive.file("game/art.bin")) == art + version;
    }

    /// The drive as a program without lists left version 1: the whole package is fetched.
    void versionOne()
    {
        vt::test::writeTree(drive.path(), {{"game/game.jar", "version 1"}});
        Poco::File list(drive.file(".lib/installed/game.zip.files"));
        if (list.exists()) list.remove();
    }

    std::string keptFile() const { return drive.file(".tmp/" + package.md5 + "/game.zip"); }

    const std::string art = vt::test::noise(3 * 1024 * 1024);
    vt::test::FatattrStub fatattr;
    Poco::TemporaryFile scratch;
    NginxServer nginx;
    ProgramDrive drive;
    const std::map<std::string, std::string> env{{"JAVA_HOME", vt::test::makeStubJava(drive)}};
    vt::test::TestPackage package;
    Poco::File::FileSize packageSize = 0;
};

}

TEST_F(NginxUpdate, AStaticTreeUpdatesTheDrive)
{
    const std::string log = runToEnd();

    EXPECT_TRUE(installed("version 2")) << log;
    const std::string access = nginx.settledAccessLog();
    EXPECT_EQ(1u, count(access, "GET /api HTTP/1.1 200 ")) << access;
    EXPECT_EQ(1u, count(access, "GET /sw/00-updates/game.zip HTTP/1.1 200 " + std::to_string(packageSize))) << access;
    EXPECT_EQ(std::string::npos, log.find("Resuming")) << log;
    EXPECT_FALSE(Poco::File(drive.file(".tmp/" + package.md5)).exists());
}

TEST_F(NginxUpdate, AReleaseThatChangesOneFileFetchesItAloneByRanges)
{
    const std::string first = runToEnd();
    ASSERT_TRUE(installed("version 2")) << first;
    publish("version 3", "version 2");
    const std::string whole = "GET /sw/00-updates/game.zip HTTP/1.1 200";
    const std::string accessBefore = nginx.settledAccessLog();
    const std::size_t wholeBefore = count(accessBefore, whole);
    const std::size_t rangesBefore = count(accessBefore, " 206 ");

    const std::string log = runToEnd();

    EXPECT_EQ("version 3", readWholeFile(drive.file("game/game.jar"))) << log;
    EXPECT_EQ(art + "version 2", readWholeFile(drive.file("game/art.bin")));
    EXPECT_NE(std::string::npos, log.find("Downloading the changed files of game.zip")) << log;
    // The directory's tail, then the check file with its companion; nothing whole.
    const std::string access = nginx.settledAccessLog();
    EXPECT_GE(count(access, " 206 "), rangesBefore + 2) << access;
    EXPECT_EQ(wholeBefore, count(access, whole)) << access;
    EXPECT_FALSE(Poco::File(drive.file(".tmp/" + package.md5)).exists());
}

TEST_F(NginxUpdate, TransfersCutByTheLinkAreContinuedInTheSameRun)
{
    // Bytes on the wire: the TLS records and the reply's head come on top of the package's.
    for (const double share : {0.1, 0.5, 0.97})
    {
        versionOne();
        DroppingProxy relay(nginx.port(), 1000);
        relay.limitReplies(static_cast<std::size_t>(static_cast<double>(packageSize) * share), DroppingProxy::AtLimit::CUT);
        nginx.nameUpdatesAt(relay.baseAddress());
        const std::size_t before = count(nginx.accessLog(), " 206 ");

        const std::string log = runToEnd();

        EXPECT_TRUE(relay.limitReached()) << share;
        EXPECT_TRUE(installed("version 2")) << share << "\n" << log;
        // The tail of the package for its directory (its folder is there), then the one resume.
        EXPECT_EQ(before + 2, count(nginx.accessLog(), " 206 ")) << share << "\n" << nginx.accessLog();
        EXPECT_NE(std::string::npos, log.find("Resuming game.zip at ")) << share << "\n" << log;
    }
}

TEST_F(NginxUpdate, ARunKilledMidTransferIsContinuedByTheNextUnlessTheFileChangedOnTheServer)
{
    for (const bool replaced : {false, true})
    {
        versionOne();
        {
            DroppingProxy relay(nginx.port(), 1000);
            relay.limitReplies(static_cast<std::size_t>(packageSize * 3 / 4), DroppingProxy::AtLimit::STALL);
            nginx.nameUpdatesAt(relay.baseAddress());
            ChildProcess first(drive.programPath(), {}, "/", env);
            // The package file grows in blocks of 256 KiB: killed once the transfer
            // stalls and a good part of the package is on the drive.
            const bool stalled = vt::test::waitUntil(
                [&] {
                    return relay.limitReached() && Poco::File(keptFile()).exists() &&
                           Poco::File(keptFile()).getSize() >= packageSize / 2;
                },
                RUN_TIMEOUT_MS);
            first.kill();
            ASSERT_TRUE(stalled) << first.output();
        }
        const Poco::File::FileSize kept = Poco::File(keptFile()).getSize();
        ASSERT_TRUE(Poco::File(keptFile() + ".validator").exists());
        // Put there again (an hour older), as a maker's upload does: another
        // ETag and date, so the kept bytes may be of another file.
        if (replaced) Poco::File(nginx.updatesFolder() + "/game.zip").setLastModified(Poco::Timestamp() - 3600 * Poco::Timestamp::resolution());
        nginx.nameUpdatesAt(nginx.baseAddress());
        const std::string access = nginx.accessLog();

        const std::string log = runToEnd();

        EXPECT_TRUE(installed("version 2")) << log;
        const std::string second = nginx.accessLog().substr(access.size());
        const std::string at = std::to_string(kept);
        if (replaced)
        {
            EXPECT_EQ(1u, count(second, "GET /sw/00-updates/game.zip HTTP/1.1 200 " + std::to_string(packageSize)))
                << second;
            EXPECT_NE(std::string::npos, log.find("The server sent game.zip whole instead of from byte " + at)) << log;
        }
        else
        {
            EXPECT_EQ(1u, count(second, "GET /sw/00-updates/game.zip HTTP/1.1 206 " + std::to_string(packageSize - kept)))
                << second;
            EXPECT_NE(std::string::npos,
                      log.find("Resuming game.zip at " + at + " of " + std::to_string(packageSize) + " bytes"))
                << log;
        }
    }
}

TEST(NginxExample, TheReadmesConfigurationPassesNginxsOwnCheck)
{
    // The indented block that follows the README's words on it, up to its end.
    const std::string readme = readWholeFile(vt::test::sourceDir() + "/README.md");
    const std::string::size_type intro = readme.find("This is the nginx configuration");
    ASSERT_NE(std::string::npos, intro);
    const std::string::size_type start = readme.find("\n    events", intro);
    ASSERT_NE(std::string::npos, start);
    const std::string::size_type end = readme.find("\n\n", start + 1);
    std::string configuration;
    std::istringstream block(readme.substr(start + 1, end - start - 1));
    for (std::string line; std::getline(block, line);) configuration += line.substr(std::min<std::size_t>(4, line.size())) + "\n";
    // The maker's certificate paths, made real with the test's own.
    const auto& authority = vt::test::TestAuthority::instance();
    Poco::replaceInPlace(configuration, std::string("/etc/ssl/certs/update.example.com.pem"), authority.serverCertificate());
    Poco::replaceInPlace(configuration, std::string("/etc/ssl/private/update.example.com.key"), authority.serverKey());

    const std::string folder = Poco::TemporaryFile::tempName();
    Poco::File(folder).createDirectories();
    vt::test::writeFile(folder + "/nginx.conf", configuration);
    const auto check = vt::test::runToEnd("/usr/sbin/nginx", {"-t", "-p", folder, "-e", folder + "/error.log", "-c",
                                                            folder + "/nginx.conf", "-g", "pid " + folder + "/nginx.pid;"});
    EXPECT_EQ(0, check.exitCode) << configuration << check.output;
    EXPECT_NE(std::string::npos, check.output.find("test is successful")) << check.output;
    Poco::File(folder).remove(true);
}
