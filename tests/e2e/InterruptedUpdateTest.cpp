// The built program killed (SIGKILL) at chosen moments of an installation;
// the next start repairs the drive: the package ends wholly new, nothing lost.

#include "support/ChildProcess.h"
#include "support/FatattrStub.h"
#include "support/ProgramDrive.h"
#include "support/TestAuthority.h"
#include "support/TestHttpsServer.h"
#include "support/TestPackages.h"
#include "support/WaitUntil.h"
#include "support/XvfbDisplay.h"

#include <Poco/File.h>
#include <Poco/TemporaryFile.h>
#include <gtest/gtest.h>

#include <functional>
#include <iostream>

using vt::test::ChildProcess;
using vt::test::ProgramDrive;
using vt::test::TestHttpsServer;

namespace {

const int RUN_TIMEOUT_MS = 60000;
const int FILES = 300;

// Adding 1000 keeps the names equally long and in numeric order: 0 gives data/f1000.txt and 299
// gives data/f1299.txt.
std::string fileName(int i)
{
    return "data/f" + std::to_string(1000 + i) + ".txt";
}

/// Waits (bounded) until condition holds or the child has ended; answers whether it held.
bool waitWhileRunning(ChildProcess& child, const std::function<bool()>& condition, int timeoutMs)
{
    bool held = false;
    // Looked at every millisecond: the moment to catch is short.
    vt::test::waitUntil([&] { return (held = condition()) || !child.running(); }, timeoutMs, 1);
    return held;
}

}

TEST(InterruptedUpdate, KilledDuringTheInstallationTheNextStartRepairsTheDrive)
{
    vt::test::ensureDisplay();
    vt::test::TestAuthority::instance();
    vt::test::FatattrStub fatattr;
    const std::string serverRoot = Poco::TemporaryFile::tempName();
    Poco::File(serverRoot).createDirectories();
    Poco::TemporaryFile::registerForDeletion(serverRoot);
    TestHttpsServer server(serverRoot);

    vt::test::FileTree oldFiles, newFiles;
    for (int i = 0; i < FILES; ++i)
    {
        oldFiles[fileName(i)] = "old " + std::to_string(i);
        newFiles[fileName(i)] = "new " + std::to_string(i) + std::string(200, 'n');
    }
    newFiles["data/check.txt"] = "new check";
    oldFiles["data/check.txt"] = "old check";
    vt::package::PackageBuilder::Options options;
    options.checkFile = "data/check.txt";
    const auto package = vt::test::buildPackage(serverRoot, "data.zip", newFiles, options);
    vt::test::writeFile(serverRoot + "/vtupdate.info", package.line + "\n");

    struct Moment
    {
        std::string what;
        std::function<bool(const ProgramDrive&)> reached;  ///< the kill follows as soon as it holds
    };
    const Moment moments[] = {
        {"while unpacking", [&](const ProgramDrive& d) { return Poco::File(d.file(".tmp/" + package.md5 + "/unpack")).exists(); }},
        // Once a file is in the backup the record is whole on the drive: before
        // that, a record being written is dropped, since nothing has moved for it.
        {"while backing up",
         [&](const ProgramDrive& d) { return Poco::File(d.file(".tmp/" + package.md5 + "/backup/" + fileName(0))).exists(); }},
        {"while moving the files in",
         [&](const ProgramDrive& d) { return vt::test::readWholeFile(d.file(fileName(0))) == newFiles[fileName(0)]; }},
    };
    for (const auto& moment : moments)
    {
        ProgramDrive drive;
        const std::string stubJava = vt::test::makeStubJava(drive);
        drive.setProperty("auto_update", "true");
        drive.setProperty("update_server", server.baseAddress());
        drive.setProperty("log_level", "7");
        vt::test::writeTree(drive.path(), oldFiles);
        const std::map<std::string, std::string> env{{"JAVA_HOME", stubJava}};

        {
            ChildProcess first(drive.programPath(), {}, "/", env);
            waitWhileRunning(first, [&] { return moment.reached(drive); }, RUN_TIMEOUT_MS);
            first.kill();
        }
        const bool recordLeft = Poco::File(drive.file(".tmp/" + package.md5 + ".install")).exists();
        std::cout << moment.what << ": record left " << recordLeft << std::endl;

        ChildProcess second(drive.programPath(), {}, "/", env);
        EXPECT_EQ(0, second.waitFor(RUN_TIMEOUT_MS)) << moment.what << "\n" << second.output();
        for (const auto& file : newFiles)
        {
            ASSERT_EQ(file.second, vt::test::readWholeFile(drive.file(file.first))) << moment.what << ": " << file.first;
        }
        EXPECT_FALSE(Poco::File(drive.file(".tmp/" + package.md5)).exists()) << moment.what;
        EXPECT_FALSE(Poco::File(drive.file(".tmp/" + package.md5 + ".install")).exists()) << moment.what;
        const std::string log = drive.readLog();
        if (recordLeft)
        {
            EXPECT_NE(std::string::npos, log.find("interrupted installation of data.zip")) << moment.what << "\n" << log;
        }
    }
}
