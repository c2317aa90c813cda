/*
 * Drives the whole update engine against a local HTTPS server and checks what reaches the product
 * folder. A test publishes packages and a descriptor into the server's folder, may tell the server
 * to misbehave, and then lets an engine check and run. The check asks the API for the package
 * location and reads the descriptor there; the run reads the descriptor again, downloads the
 * packages that are out of date, verifies them and installs them. Results are read from the
 * product and temporary folders, the listener's events, the captured log and the server's request
 * counts. Content, server behaviour and log capture have to be in place before the check, since
 * the check already talks to the server.
 */
#include "vtupdater/SoftwareUpdater.h"
#include "vtupdater/download/HttpUpdateSource.h"

#include "support/DroppingProxy.h"
#include "support/EngineTest.h"
#include "support/FreePort.h"
#include "support/LogCapture.h"
#include "support/MoveRefusingOperations.h"
#include "support/SmallDrive.h"
#include "support/TestHttpsServer.h"
#include "support/TestPackages.h"
#include "vtutil/Constants.h"
#include "vtutil/FileTools.h"
#include "vtutil/FileUtils.h"

#include <Poco/File.h>
#include <Poco/Path.h>
#include <Poco/TemporaryFile.h>
#include <Poco/Thread.h>
#include <Poco/Timestamp.h>
#include <Poco/URI.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <set>

namespace {

using Behaviour = vt::test::TestHttpsServer::Behaviour;
using vt::test::anyStartsWith;
using vt::test::countStartingWith;
using vt::test::FileTree;
using vt::test::noise;
using vt::test::TestPackage;
using vt::test::withField;
using vt::updater::HttpUpdateSource;
using vt::updater::SoftwareUpdater;
using vt::util::FileTools;
using vt::util::FileUtils;

// The path as the server sees it: the bucket "sw", the folder "00-updates" and the descriptor's
// name. The same bucket and folder make up the engine's default location, so this path also holds
// when the API gives no usable answer.
const std::string DESCRIPTOR_PATH = "/sw/00-updates/vtupdate.info";

std::string packagePathOnServer(const std::string& name)
{
    return "/sw/00-updates/" + name;
}

bool exists(const std::string& path)
{
    return Poco::File(path).exists();
}

/// The engine test fixture with a live HTTPS update server serving its folder.
class EngineOverNetwork : public vt::test::EngineTest
{
protected:
    void SetUp() override
    {
        // The base fixture goes first, because the server is handed the path of serverFolder,
        // which belongs to the base.
        EngineTest::SetUp();
        server.reset(new vt::test::TestHttpsServer(serverFolder.path()));
    }

    void TearDown() override
    {
        // The reverse of SetUp: the server goes away before the fixture that owns the folder it
        // serves.
        server.reset();
        EngineTest::TearDown();
    }

    std::string downloadedFile(const TestPackage& package, const std::string& name) const
    {
        return FileUtils::join(packageFolder(package), name);
    }

    // Makes an engine wired to the fixture's paths and listener, and puts its source into the
    // shared member. The shared pointer lets a test ask the source for packageBaseAddress after
    // the check, while the engine uses the same object. A second call replaces the member, so it
    // no longer describes the earlier engine.
    std::unique_ptr<SoftwareUpdater> newUpdater(const std::string& updateServer,
                                                    long requestBudgetMs = vt::util::RequestLimit::DEFAULT_BUDGET_MS)
    {
        source = new HttpUpdateSource(updateServer, requestBudgetMs);
        std::unique_ptr<SoftwareUpdater> updater(new SoftwareUpdater(paths, source));
        updater->setUpdateFile(vt::UPDATE_FILE_NAME);
        updater->setListener(&listener);
        return updater;
    }

    /// What the controller does: the check, and the run when something is due.
    int checkAndRun(const std::string& updateServer)
    {
        // The engine lives only for this call, so a second checkAndRun starts with a new one and
        // can know of the first run only through what is on disk. When nothing is due, run is not
        // called and the listener never hears of a finish, which is why some tests expect finished
        // to be 0.
        std::unique_ptr<SoftwareUpdater> updater = newUpdater(updateServer);
        const int due = updater->checkForUpdates();
        if (due != 0) updater->run();
        return due;
    }

    int checkAndRun() { return checkAndRun(server->baseAddress()); }

    std::unique_ptr<vt::test::TestHttpsServer> server;
    /// The source of the engine newUpdater made last.
    Poco::SharedPtr<HttpUpdateSource> source;
};

// --- Installing ---

TEST_F(EngineOverNetwork, FreshInstallFetchesVerifiesAndInstalls)
{
    // The entry ending in a slash with empty content stands for an empty folder; it has to arrive
    // in the product as a directory, not as a file.
    const TestPackage package = publish(
        "game.zip", {{"game.jar", "jar v2"}, {"data/levels.dat", "levels v2"}, {"data/saves/", ""}},
        optionsFor("game.jar", "game"));
    writeDescriptor({package.line});

    EXPECT_EQ(1, checkAndRun());

    EXPECT_EQ("jar v2", productFile("game/game.jar"));
    EXPECT_EQ("levels v2", productFile("game/data/levels.dat"));
    EXPECT_TRUE(Poco::File(inProduct("game/data/saves")).isDirectory());
    // The .MD5 companions serve to verify the unpacked files and must not be left beside them in
    // the product.
    EXPECT_FALSE(exists(inProduct("game/game.jar.MD5")));
    EXPECT_FALSE(exists(inProduct("game/data/levels.dat.MD5")));
    EXPECT_FALSE(exists(packageFolder(package)));
    EXPECT_EQ(1, listener.finished);
    EXPECT_EQ(0u, listener.errors.size());
    EXPECT_EQ(100, listener.lastPercent());
    // The API is asked once and its answer serves both steps, while the descriptor is read twice,
    // once by the check and once by the run. The product has no game folder yet, so the package is
    // fetched in a single request.
    EXPECT_EQ(1, server->requestCount("/api"));
    EXPECT_EQ(2, server->requestCount(DESCRIPTOR_PATH));
    EXPECT_EQ(1, server->requestCount(packagePathOnServer("game.zip")));
}

TEST_F(EngineOverNetwork, AServerThatDropsTheConnectionInTheHandshakeLeavesNoFile)
{
    const TestPackage package = publish("game.zip", {{"game.jar", "jar v2"}}, optionsFor("game.jar", "game"));
    writeDescriptor({package.line});
    // The descriptor is read through the relay for the check and for the run;
    // the package's connection is dropped before the TLS handshake ends.
    vt::test::DroppingProxy relay(server->port(), 2);
    // Only the package location goes through the relay. The API request reaches the server
    // directly and does not use up one of the two connections the relay lets through.
    server->setApiReply("<update><url>" + relay.baseAddress() + "</url><bucket>sw</bucket><folder>00-updates</folder></update>");

    vt::test::LogCapture log;
    EXPECT_EQ(1, checkAndRun());

    // Exactly one drop also shows that the package is not tried again within the same run.
    EXPECT_EQ(1, relay.dropped());
    const std::string path = downloadedFile(package, "game.zip");
    EXPECT_TRUE(log.has(Poco::Message::PRIO_WARNING, "File not downloaded " + path + " "));
    // Without a file there is nothing to digest, so the failure must be logged as a missing
    // download and not as a wrong digest.
    EXPECT_FALSE(anyStartsWith(log.texts(), "Error: Incorrect md5")) << path;
    EXPECT_FALSE(exists(packageFolder(package)));
    EXPECT_FALSE(exists(inProduct("game/game.jar")));
    EXPECT_EQ(1, listener.finished);
}

TEST_F(EngineOverNetwork, NothingOutOfDateTransfersNothing)
{
    const FileTree tree = {{"game.jar", "jar v2"}};
    const TestPackage package = publish("game.zip", tree, optionsFor("game.jar", "game"));
    writeDescriptor({package.line});
    vt::test::writeTree(inProduct("game"), tree);

    std::unique_ptr<SoftwareUpdater> updater = newUpdater(server->baseAddress());
    EXPECT_EQ(0, updater->checkForUpdates());
    // Run is called here although nothing is due, unlike in checkAndRun, to show that the run
    // judges the entries itself and fetches nothing.
    updater->run();

    EXPECT_EQ(0, server->requestCount(packagePathOnServer("game.zip")));
    EXPECT_EQ(0u, listener.percents.size());
    EXPECT_EQ("jar v2", productFile("game/game.jar"));
}

// The check answers 0 when everything is up to date, 1 when only ordinary entries are out of date
// and 2 as soon as a critical one is. With both out of date the critical one decides, so the
// answer is 2 and not a sum or a count.
struct CheckCase
{
    bool ordinaryUpToDate;
    bool criticalUpToDate;
    int expected;
};

class CheckOverNetwork : public EngineOverNetwork, public ::testing::WithParamInterface<CheckCase>
{
};

TEST_P(CheckOverNetwork, AnswersByTheOutOfDateEntries)
{
    const CheckCase& c = GetParam();
    const std::string someDigest = vt::test::md5Of("package");
    // The lines are written by hand to set the last field, the critical flag. Fields are separated
    // by colons and counted from 1: package name, package digest, check file, its digest, target
    // folder, size, an empty seventh field and the flag. The target folder is empty here, so the
    // check files lie directly in the product folder.
    writeDescriptor({"ordinary.zip:" + someDigest + ":ordinary.txt:" + vt::test::md5Of("new") + "::10::false",
                     "critical.zip:" + someDigest + ":critical.txt:" + vt::test::md5Of("new") + "::10::true"});
    // An entry is up to date when its check file's digest matches the descriptor. Both lines carry
    // the digest of "new", so a file holding "old" makes its entry due.
    vt::test::writeTree(product, {{"ordinary.txt", c.ordinaryUpToDate ? "new" : "old"},
                                  {"critical.txt", c.criticalUpToDate ? "new" : "old"}});

    EXPECT_EQ(c.expected, newUpdater(server->baseAddress())->checkForUpdates());
    EXPECT_EQ(1, server->requestCount(DESCRIPTOR_PATH));
    // At most the packages' directories, never the packages.
    EXPECT_EQ(0, server->transferCount(packagePathOnServer("ordinary.zip")));
    EXPECT_EQ(0, server->transferCount(packagePathOnServer("critical.zip")));
}

INSTANTIATE_TEST_SUITE_P(Entries, CheckOverNetwork,
                         ::testing::Values(CheckCase{true, true, 0}, CheckCase{false, true, 1},
                                           CheckCase{true, false, 2}, CheckCase{false, false, 2}));

// --- Earlier downloads ---

struct EarlierDownloadCase
{
    const char* name;
    bool complete;
    int expectedTransfers;
};

class EarlierDownload : public EngineOverNetwork, public ::testing::WithParamInterface<EarlierDownloadCase>
{
};

// The package file is put in place before the engine starts and recorded as kept in both cases, so
// only its content tells them apart. The complete file matches the descriptor's digest and is
// installed with no request; the half file does not match and is fetched anew.
TEST_P(EarlierDownload, CompleteOneIsReusedPartialOneReplaced)
{
    const TestPackage package =
        publish("game.zip", {{"game.jar", noise(20000)}}, optionsFor("game.jar", "game"));
    writeDescriptor({package.line});
    // The bytes are read back from the published archive, because the descriptor's digest belongs
    // to exactly that file.
    const std::string whole = FileTools::readFile(package.file);
    vt::test::writeTree(packageFolder(package),
                        {{"game.zip", GetParam().complete ? whole : whole.substr(0, whole.size() / 2)}});
    recordKept(package, "game.zip");

    EXPECT_EQ(1, checkAndRun());

    // This counts reads of the package's directory as well. The expected 1 holds because the
    // product has no game folder, so no such read comes before the download.
    EXPECT_EQ(GetParam().expectedTransfers, server->requestCount(packagePathOnServer("game.zip")));
    EXPECT_EQ(noise(20000), productFile("game/game.jar"));
    EXPECT_FALSE(exists(packageFolder(package)));
    EXPECT_EQ(1, listener.finished);
}

INSTANTIATE_TEST_SUITE_P(Files, EarlierDownload,
                         ::testing::Values(EarlierDownloadCase{"complete", true, 0},
                                           EarlierDownloadCase{"partial", false, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Packages that must not be installed ---

TEST_F(EngineOverNetwork, WrongPackageDigestInstallsNothing)
{
    const TestPackage package = publish("game.zip", {{"game.jar", "jar v2"}}, optionsFor("game.jar", "game"));
    const std::string otherDigest = vt::test::md5Of("another package");
    // Field 2 is the package digest. The archive itself is sound, so the digest named in the
    // descriptor is the one thing that can stop the install.
    writeDescriptor({withField(package.line, 2, otherDigest)});
    vt::test::writeTree(inProduct("game"), {{"game.jar", "jar v1"}});

    EXPECT_EQ(1, checkAndRun());

    // Its directory, read first since its folder is there, then the package whole.
    const auto requests = server->requestsFor(packagePathOnServer("game.zip"));
    ASSERT_EQ(2u, requests.size());
    // A range of -81920 asks for the last 80 KiB, and a zip archive keeps its directory at the
    // end. The second request carries no range and fetches the whole file.
    EXPECT_EQ("bytes=-81920", requests[0].range);
    EXPECT_EQ("", requests[1].range);
    EXPECT_EQ("jar v1", productFile("game/game.jar"));
    // The package folder is named after the digest in the descriptor. The path is therefore built
    // from otherDigest; packageFolder(package) would look under the archive's real digest and
    // prove nothing.
    EXPECT_FALSE(exists(FileUtils::join(FileUtils::join(paths.tempDir, otherDigest), "game.zip")));
    EXPECT_EQ(1, listener.finished);
    // A package with a wrong digest is skipped without an error event; the run still reports that
    // it finished.
    EXPECT_EQ(0u, listener.errors.size());
}

struct BadCompanionCase
{
    const char* name;
    std::vector<vt::test::ZipEntry> entries;
};

class BadCompanion : public EngineOverNetwork, public ::testing::WithParamInterface<BadCompanionCase>
{
};

// The package's own digest is right, but one file inside has a wrong or missing companion. Nothing
// of the package may be installed, not even game.jar, whose companion is correct. As the download
// itself was good, the package file stays in its folder.
TEST_P(BadCompanion, LeavesTheProductAndKeepsThePackageForTheNextRun)
{
    // publishRaw takes the entries as given, so the faulty companions reach the archive.
    const TestPackage package = publishRaw("game.zip", GetParam().entries, "game.jar", vt::test::md5Of("jar v2"), "game");
    writeDescriptor({package.line});
    vt::test::writeTree(inProduct("game"), {{"game.jar", "jar v1"}, {"readme.txt", "readme v1"}});

    EXPECT_EQ(1, checkAndRun());

    EXPECT_EQ("jar v1", productFile("game/game.jar"));
    EXPECT_EQ("readme v1", productFile("game/readme.txt"));
    EXPECT_TRUE(exists(downloadedFile(package, "game.zip")));
    EXPECT_EQ(0u, listener.errors.size());

    // The next run unpacks the kept package again without fetching it.
    EXPECT_EQ(1, checkAndRun());
    // The count covers both runs, so 1 means that the second run did not transfer the package
    // again.
    EXPECT_EQ(1, server->transferCount(packagePathOnServer("game.zip")));
    EXPECT_EQ("jar v1", productFile("game/game.jar"));
}

INSTANTIATE_TEST_SUITE_P(
    Archives, BadCompanion,
    ::testing::Values(BadCompanionCase{"mismatch",
                                       {{"game.jar", "jar v2"},
                                        {"game.jar.MD5", vt::test::md5Of("jar v2")},
                                        {"readme.txt", "readme v2"},
                                        {"readme.txt.MD5", vt::test::md5Of("something else")}}},
                      BadCompanionCase{"missing",
                                       {{"game.jar", "jar v2"},
                                        {"game.jar.MD5", vt::test::md5Of("jar v2")},
                                        {"readme.txt", "readme v2"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineOverNetwork, FailingPackageBetweenTwoGoodOnesIsSkipped)
{
    // The descriptor lists the failing package in the middle: the first must stay installed after
    // the failure and the third must still be reached.
    const TestPackage first = publish("one.zip", {{"one.txt", "one v2"}}, optionsFor("one.txt", "one"));
    // The folder on the way to this package's target folder leads out of the product.
    const TestPackage middle = publish("two.zip", {{"two.txt", "two v2"}}, optionsFor("two.txt", "blocked/two"));
    const TestPackage last = publish("three.zip", {{"three.txt", "three v2"}}, optionsFor("three.txt", "three"));
    writeDescriptor({first.line, middle.line, last.line});
    // Poco's TemporaryFile only reserves a name and removes whatever is there when it is
    // destroyed, so the folder has to be created explicitly.
    Poco::TemporaryFile outside;
    Poco::File(outside.path()).createDirectories();
    // The link makes "blocked/two" resolve to a folder outside the product. An engine that
    // followed it would create "two" there, which is checked below.
    ASSERT_EQ(0, ::symlink(outside.path().c_str(), inProduct("blocked").c_str()));
    vt::test::LogCapture log;

    EXPECT_EQ(1, checkAndRun());

    EXPECT_EQ("one v2", productFile("one/one.txt"));
    EXPECT_EQ("three v2", productFile("three/three.txt"));
    EXPECT_FALSE(Poco::File(FileUtils::join(outside.path(), "two")).exists());
    // One error event for the one failed package. The run still finishes, and finishes once.
    EXPECT_EQ(1u, listener.errors.size());
    EXPECT_EQ(0, listener.lastErrorCode());
    EXPECT_EQ(1, listener.finished);
    EXPECT_TRUE(anyStartsWith(log.texts(), "Error applying update two.txt: "));
}

TEST_F(EngineOverNetwork, MoveFailingPartWayIsRestored)
{
    // The drive refuses the move of z, after some of the others.
    FileTree oldFiles = {{"z", "old z"}};
    FileTree newFiles = {{"z", "new z"}, {"added.txt", "added"}};
    // Twenty more files give the install enough moves for some to be done before z is refused.
    // Without them there might be nothing to restore, and the test would pass without exercising
    // the rollback.
    for (int i = 0; i < 20; ++i)
    {
        const std::string name = "r" + std::to_string(i) + ".txt";
        oldFiles[name] = "old " + name;
        newFiles[name] = "new " + name;
    }
    // The check file r0.txt holds the old text in the product, so its digest differs from the
    // published one and the package is due.
    const TestPackage package = publish("game.zip", newFiles, optionsFor("r0.txt", "game"));
    writeDescriptor({package.line});
    vt::test::writeTree(inProduct("game"), oldFiles);
    vt::test::LogCapture log;

    std::unique_ptr<SoftwareUpdater> updater = newUpdater(server->baseAddress());
    // Has to be set before run, because the moves into the product happen there. The refusal is
    // tied to the path of z in the product.
    updater->setFileOperations(new vt::test::MoveRefusingOperations(inProduct("game/z")));
    EXPECT_EQ(1, updater->checkForUpdates());
    updater->run();

    // Each old file must be back with its old content, both those already replaced and z, which
    // was never moved.
    for (const auto& file : oldFiles) EXPECT_EQ(file.second, productFile("game/" + file.first)) << file.first;
    EXPECT_TRUE(exists(downloadedFile(package, "game.zip")));
    EXPECT_TRUE(anyStartsWith(log.texts(), "Restoring backup "));
    EXPECT_EQ(1, listener.finished);
}

// --- Names that would leave their folder ---

struct EscapingEntryCase
{
    const char* name;
    std::string entry;
};

class EscapingArchive : public EngineOverNetwork, public ::testing::WithParamInterface<EscapingEntryCase>
{
};

TEST_P(EscapingArchive, IsRejectedWithNothingWrittenOutside)
{
    const std::string escape = GetParam().entry;
    // The escaping entry comes with a correct companion, and so does game.jar. No digest can
    // therefore be the reason for the rejection, only the name.
    const TestPackage package = publishRaw(
        "game.zip",
        {{"game.jar", "jar v2"}, {"game.jar.MD5", vt::test::md5Of("jar v2")}, {escape, "escaped"},
         {escape + ".MD5", vt::test::md5Of("escaped")}},
        "game.jar", vt::test::md5Of("jar v2"), "game");
    writeDescriptor({package.line});

    EXPECT_EQ(1, checkAndRun());

    // The sound game.jar is not installed either: one bad name rejects the whole archive.
    EXPECT_FALSE(exists(inProduct("game/game.jar")));
    // Below the unpack folder, "../" leads into the package folder, and two
    // levels further up into the temporary folder.
    EXPECT_FALSE(exists(downloadedFile(package, "escape.txt")));
    EXPECT_FALSE(exists(FileUtils::join(paths.tempDir, "escape.txt")));
    EXPECT_FALSE(exists(inProduct("escape.txt")));
    // This is a fixed path outside the fixture's folders, so the test relies on no such file being
    // there beforehand.
    EXPECT_FALSE(exists("/tmp/vt-escape-test.txt"));
}

// In the deep case "sub/.." cancels out and three levels up remain: from the unpack folder to the
// package folder, then the temporary folder, then the folder above it. A check that looked only at
// the start of the name would miss it, as the name begins with an ordinary folder.
INSTANTIATE_TEST_SUITE_P(Entries, EscapingArchive,
                         ::testing::Values(EscapingEntryCase{"parent", "../escape.txt"},
                                           EscapingEntryCase{"grandparent", "../../escape.txt"},
                                           EscapingEntryCase{"deep", "sub/../../../../escape.txt"},
                                           EscapingEntryCase{"absolute", "/tmp/vt-escape-test.txt"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct EscapingFieldCase
{
    const char* name;
    // Position of the field in the descriptor line, counted from 1 as withField does.
    std::size_t field;
    std::string value;
};

class EscapingDescriptor : public EngineOverNetwork, public ::testing::WithParamInterface<EscapingFieldCase>
{
};

TEST_P(EscapingDescriptor, LineIsDroppedAndNothingFetched)
{
    const TestPackage package = publish("game.zip", {{"game.jar", "jar v2"}}, optionsFor("game.jar", "game"));
    writeDescriptor({withField(package.line, GetParam().field, GetParam().value)});
    const std::string outside = Poco::Path(product).parent().toString();

    // The check answers 0 although game.jar is missing from the product, because the line is
    // dropped as a whole when the descriptor is read and no entry is left that could be due.
    EXPECT_EQ(0, checkAndRun());

    EXPECT_EQ(0, server->requestCount(packagePathOnServer("game.zip")));
    // The check file is looked up below the target folder, so "game" with "../../game.jar" climbs
    // out of game and out of the product and ends beside the product folder.
    EXPECT_FALSE(exists(FileUtils::join(outside, "game.jar")));
    // Where the target folder "../outside" would have been created.
    EXPECT_FALSE(exists(FileUtils::join(outside, "outside")));
}

INSTANTIATE_TEST_SUITE_P(Fields, EscapingDescriptor,
                         ::testing::Values(EscapingFieldCase{"packageName", 1, "../game.zip"},
                                           EscapingFieldCase{"checkFile", 3, "../../game.jar"},
                                           EscapingFieldCase{"targetDir", 5, "../outside"},
                                           EscapingFieldCase{"absoluteTargetDir", 5, "/tmp/outside"}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Cancel ---

TEST_F(EngineOverNetwork, CancelDuringSlowTransferInstallsNothingAndStillHides)
{
    const std::string content = noise(400 * 1024);
    const TestPackage package = publish("game.zip", {{"game.jar", content}}, optionsFor("game.jar", "game"));
    writeDescriptor({package.line});
    server->setBehaviour(Behaviour::SlowBody, "game.zip");
    server->setSlowBodyDelayMs(20);

    std::unique_ptr<SoftwareUpdater> updater = newUpdater(server->baseAddress());
    ASSERT_EQ(1, updater->checkForUpdates());
    Poco::Thread worker;
    worker.start(*updater);
    // Waiting for the first progress event makes sure that the cancel lands during the transfer
    // and not before it. The 20 s is only a limit for a run that hangs.
    ASSERT_TRUE(listener.firstProgress.tryWait(20000));
    updater->cancel();
    ASSERT_TRUE(worker.tryJoin(20000));

    EXPECT_FALSE(exists(inProduct("game/game.jar")));
    // A cancelled run reports neither a finish nor an error, unlike a run whose package failed,
    // which does report its finish.
    EXPECT_EQ(0, listener.finished);
    EXPECT_EQ(0u, listener.errors.size());
    // The transfer stopped early; the partial file stays for the next run to judge.
    ASSERT_TRUE(exists(downloadedFile(package, "game.zip")));
    EXPECT_LT(Poco::File(downloadedFile(package, "game.zip")).getSize(), Poco::File(package.file).getSize());

    // Hiding the files and folders takes place after a cancel too. The four calls are compared as
    // a set, so their order does not matter.
    const std::vector<std::string> calls = fatattr.waitForCalls(4);
    const std::set<std::string> expected = {"+h " + inProduct("Vantorel_linux.bat"),
                                            "+h " + inProduct("Orchidmill_linux.bat"),
                                            "+h " + paths.tempDir,
                                            "+h " + paths.libraryDir};
    EXPECT_EQ(expected, std::set<std::string>(calls.begin(), calls.end()));
}

// --- The update server misbehaving ---

TEST_F(EngineOverNetwork, RefusedApiIsTriedFiveTimesThenTheDefaultIsUsed)
{
    const TestPackage package = publish("game.zip", {{"game.jar", "jar v2"}}, optionsFor("game.jar", "game"));
    writeDescriptor({package.line});
    vt::test::writeTree(inProduct("game"), {{"game.jar", "jar v1"}});
    // Nothing is expected to listen on a port just found free, so connections to it are refused at
    // once and the test need not wait for a timeout.
    const std::string unreachable = "https://127.0.0.1:" + std::to_string(vt::test::freePort());
    vt::test::LogCapture log;

    std::unique_ptr<SoftwareUpdater> updater = newUpdater(unreachable);
    // A descriptor that cannot be read counts as nothing due. Run is called below all the same and
    // must end normally with the product untouched.
    EXPECT_EQ(0, updater->checkForUpdates());
    EXPECT_EQ(unreachable + "/sw/00-updates/", source->packageBaseAddress());
    updater->run();

    const std::vector<std::string> texts = log.texts();
    // Each attempt logs the exception's own text.
    EXPECT_EQ(5u, countStartingWith(texts, "Connection refused"));
    // Five attempts have four pauses between them. After the fifth the engine logs that it gives
    // up and falls back to the default location on the same address, where reading the descriptor
    // fails as well.
    EXPECT_EQ(4u, log.count("Retrying..."));
    EXPECT_TRUE(log.has(Poco::Message::PRIO_WARNING, "Too many retries..."));
    EXPECT_TRUE(log.has(Poco::Message::PRIO_TRACE,
                        "Reading update file: " + unreachable + "/sw/00-updates/vtupdate.info"));
    EXPECT_TRUE(anyStartsWith(texts, "Exception reading update info: "));
    EXPECT_EQ("jar v1", productFile("game/game.jar"));
    EXPECT_FALSE(exists(packageFolder(package)));
    EXPECT_EQ(1, listener.finished);
}

struct MisbehaviourCase
{
    const char* name;
    Behaviour behaviour;
    bool onlyForPackage;
    int expectedCheck;
    bool installed;
    // A prefix of the line the log must hold; a case with no text here skips the log check.
    const char* expectedWarning;
};

class ServerMisbehaving : public EngineOverNetwork, public ::testing::WithParamInterface<MisbehaviourCase>
{
};

TEST_P(ServerMisbehaving, EndsNormallyWithTheProductIntact)
{
    const MisbehaviourCase& c = GetParam();
    const TestPackage package = publish("game.zip", {{"game.jar", "jar v2"}}, optionsFor("game.jar", "game"));
    writeDescriptor({package.line});
    vt::test::writeTree(inProduct("game"), {{"game.jar", "jar v1"}});
    server->setBehaviour(c.behaviour, c.onlyForPackage ? "game.zip" : "");
    vt::test::LogCapture log;

    EXPECT_EQ(c.expectedCheck, checkAndRun());

    EXPECT_EQ(c.installed ? "jar v2" : "jar v1", productFile("game/game.jar"));
    if (!c.installed)
    {
        EXPECT_FALSE(exists(downloadedFile(package, "game.zip")));
    }
    EXPECT_EQ(0u, listener.errors.size());
    // A check that answers 0 means checkAndRun never called run, so no finish is reported. When
    // something was due, the run finishes once even if the package failed.
    EXPECT_EQ(c.expectedCheck == 0 ? 0 : 1, listener.finished);
    if (*c.expectedWarning)
    {
        EXPECT_TRUE(anyStartsWith(log.texts(), c.expectedWarning));
    }
}

// For the package, an error status ends as a wrong digest, since whatever arrived is judged like a
// package. For the descriptor it makes the check answer 0. An unusable API reply does no harm,
// because the default location leads to the same files and the package is installed.
INSTANTIATE_TEST_SUITE_P(
    Behaviours, ServerMisbehaving,
    ::testing::Values(
        MisbehaviourCase{"PackageNotFound", Behaviour::NotFound, true, 1, false,
                         "Error: Incorrect md5 for downloaded file "},
        MisbehaviourCase{"PackageServerError", Behaviour::ServerError, true, 1, false,
                         "Error: Incorrect md5 for downloaded file "},
        MisbehaviourCase{"DescriptorNotFound", Behaviour::NotFound, false, 0, false, ""},
        MisbehaviourCase{"DescriptorServerError", Behaviour::ServerError, false, 0, false, ""},
        // The default package address is where this server keeps the files.
        MisbehaviourCase{"ApiReplyNotXml", Behaviour::NotXmlApiReply, false, 1, true,
                         "Update API reply not understood, using the default location: "},
        MisbehaviourCase{"NoApi", Behaviour::NoApi, false, 1, true,
                         "Update API reply not understood, using the default location: "}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Reading the API reply ---

struct ReplyCase
{
    const char* name;
    std::string reply;          ///< "BASE" stands for the server's base address
    std::string expectedBase;   ///< likewise
    std::string expectedWarning;
};

class ApiReply : public EngineOverNetwork, public ::testing::WithParamInterface<ReplyCase>
{
protected:
    std::string withBase(std::string text) const
    {
        const std::string marker = "BASE";
        // The search resumes at the start of the inserted address, so the loop ends only because
        // the address does not itself contain the marker.
        for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at))
        {
            text.replace(at, marker.size(), server->baseAddress());
        }
        return text;
    }
};

TEST_P(ApiReply, NamesThePackageBaseAddress)
{
    server->setApiReply(withBase(GetParam().reply));
    vt::test::LogCapture log;

    std::unique_ptr<SoftwareUpdater> updater = newUpdater(server->baseAddress());
    const std::string expected = withBase(GetParam().expectedBase);

    // The check's answer is not looked at; it is called because it makes the source read the API
    // reply and settle on a base address.
    updater->checkForUpdates();
    EXPECT_EQ(expected, source->packageBaseAddress());
    // Shows that the address was really used and not just stored. For "BASE/u/b/f/" the server
    // must have been asked for "/u/b/f/vtupdate.info" once.
    EXPECT_EQ(1, server->requestCount(Poco::URI(expected).getPath() + "vtupdate.info"));
    if (!GetParam().expectedWarning.empty())
    {
        EXPECT_TRUE(anyStartsWith(log.texts(), GetParam().expectedWarning));
    }
}

// Only direct children of the root element count, in whatever order they come, and the first of
// several url elements wins. Text inside nested elements is joined, so "BASE/", "u" and "1" give
// "BASE/u1". An address without https discards the whole reply, bucket and folder included.
INSTANTIATE_TEST_SUITE_P(
    Replies, ApiReply,
    ::testing::Values(
        ReplyCase{"UrlBucketFolder", "<r><url>BASE/u</url><bucket>b</bucket><folder>f</folder></r>", "BASE/u/b/f/",
                  ""},
        ReplyCase{"FirstUrlCounts",
                  "<r><url>BASE/first</url><url>BASE/second</url><bucket>b</bucket><folder>f</folder></r>",
                  "BASE/first/b/f/", ""},
        ReplyCase{"DeeperElementsIgnored",
                  "<r><meta><url>BASE/deep</url><bucket>x</bucket></meta><bucket>b</bucket><url>BASE/top</url>"
                  "<folder>f</folder></r>",
                  "BASE/top/b/f/", ""},
        ReplyCase{"TextOfDescendantsJoined", "<r><url>BASE/<i>u</i>1</url><bucket>b</bucket><folder>f</folder></r>",
                  "BASE/u1/b/f/", ""},
        ReplyCase{"PlainHttpRefused",
                  "<r><url>http://127.0.0.1:1</url><bucket>sw</bucket><folder>00-updates</folder></r>",
                  "BASE/sw/00-updates/", "Update API reply names a location that is not https, using the default: "}),
    [](const auto& info) { return std::string(info.param.name); });

}

// --- Bounded time and size against a hostile server ---

namespace {

/// A request budget short enough for a test; the production budget is 60 s.
const long SHORT_BUDGET_MS = 1500;
/// Far above the short budget, far below the two minutes a stalled TLS read
/// used to take.
const Poco::Timestamp::TimeDiff UPPER_BOUND_US = 30 * Poco::Timestamp::resolution();

struct StallCase
{
    const char* name;
    Behaviour behaviour;
    const char* onlyFor;
    int expectedCheck;
    bool apiFailed;
    bool installed;
    // The path of the request that must be named in the log as the one that ran out of time.
    const char* stalledPath;
};

class StallingServer : public EngineOverNetwork, public ::testing::WithParamInterface<StallCase>
{
};

// The budget applies to a single request, so a stalled API or package leaves the other requests
// their own time. A stalled API still leads to an install from the default location; a stalled
// descriptor means nothing due; a stalled package leaves the old file in place.
TEST_P(StallingServer, EveryRequestEndsWithinItsBudget)
{
    const StallCase& c = GetParam();
    const std::string content = noise(64 * 1024);
    const TestPackage package = publish("game.zip", {{"game.jar", content}}, optionsFor("game.jar", "game"));
    writeDescriptor({package.line});
    vt::test::writeTree(inProduct("game"), {{"game.jar", "jar v1"}});
    server->setBehaviour(c.behaviour, c.onlyFor);
    // At a byte every 200 ms, about seven bytes arrive within the 1500 ms budget. Each byte would
    // restart a timeout that only measures silence, so the trickling cases need a limit on the
    // request as a whole.
    server->setSlowBodyDelayMs(200);
    vt::test::LogCapture log;

    const Poco::Timestamp started;
    std::unique_ptr<SoftwareUpdater> updater = newUpdater(server->baseAddress(), SHORT_BUDGET_MS);
    const int due = updater->checkForUpdates();
    if (due != 0) updater->run();

    // The bound is twenty times the budget, which leaves room for several requests and a slow
    // machine while still catching a request that is not ended.
    EXPECT_LT(started.elapsed(), UPPER_BOUND_US);
    EXPECT_EQ(c.expectedCheck, due);
    // Without the API's answer the default location is used, which this server also serves.
    EXPECT_EQ(c.apiFailed ? server->baseAddress() + "/sw/00-updates/" : server->packageBaseAddress(),
              source->packageBaseAddress());
    // Compared inside EXPECT_TRUE so that a failure does not print 64 KiB of noise.
    EXPECT_TRUE((c.installed ? content : std::string("jar v1")) == productFile("game/game.jar"));
    if (c.apiFailed)
    {
        EXPECT_TRUE(log.has(Poco::Message::PRIO_WARNING, "Update API gave no answer within 1500 ms"));
    }
    // The log says which request the program's own limit ended, not just that a connection closed.
    const std::string stalled = "That was the request for " + server->baseAddress() + c.stalledPath;
    // Two wordings are accepted for the end of the request, depending on which part of the program
    // reports it, but the request's address must be logged in both cases.
    EXPECT_TRUE(anyStartsWith(log.texts(), stalled)) << stalled;
    EXPECT_TRUE(anyStartsWith(log.texts(), "Network request took longer than 1500 ms, ending it")
                || log.count(stalled + ", ended by the program's own time limit") > 0);
}

INSTANTIATE_TEST_SUITE_P(
    Behaviours, StallingServer,
    ::testing::Values(StallCase{"ApiNeverAnswers", Behaviour::NoAnswer, "/api", 1, true, true, "/api"},
                      StallCase{"ApiTrickles", Behaviour::TrickleBody, "/api", 1, true, true, "/api"},
                      StallCase{"DescriptorNeverAnswers", Behaviour::NoAnswer, "vtupdate.info", 0, false, false,
                                "/sw/00-updates/vtupdate.info"},
                      StallCase{"DescriptorTrickles", Behaviour::TrickleBody, "vtupdate.info", 0, false, false,
                                "/sw/00-updates/vtupdate.info"},
                      StallCase{"PackageStallsMidBody", Behaviour::StalledBody, "game.zip", 1, false, false,
                                "/sw/00-updates/game.zip"},
                      // A byte every 200 ms keeps coming, far too little to go on.
                      StallCase{"PackageTrickles", Behaviour::TrickleBody, "game.zip", 1, false, false,
                                "/sw/00-updates/game.zip"}),
    [](const ::testing::TestParamInfo<StallCase>& info) { return std::string(info.param.name); });

TEST_F(EngineOverNetwork, CancelEndsAStalledTransferAtOnce)
{
    const TestPackage package =
        publish("game.zip", {{"game.jar", noise(256 * 1024)}}, optionsFor("game.jar", "game"));
    writeDescriptor({package.line});
    server->setBehaviour(Behaviour::StalledBody, "game.zip");

    // The full production budget: only the cancel can end the transfer soon.
    std::unique_ptr<SoftwareUpdater> updater = newUpdater(server->baseAddress());
    ASSERT_EQ(1, updater->checkForUpdates());
    Poco::Thread worker;
    worker.start(*updater);
    // The stalled body delivers its beginning, so a progress event does arrive; after it the
    // worker is waiting for data that will not come.
    ASSERT_TRUE(listener.firstProgress.tryWait(20000));
    const Poco::Timestamp cancelled;
    updater->cancel();
    const bool ended = worker.tryJoin(30000);
    EXPECT_TRUE(ended) << "the worker still waits on the stalled transfer";
    // The 30 s bound is half of the 60 s production budget, so staying below it shows that the
    // cancel ended the transfer and not the budget.
    EXPECT_LT(cancelled.elapsed(), UPPER_BOUND_US);
    // The thread uses the updater, and both are destroyed when the test ends, so a worker that is
    // late must still be waited for.
    if (!ended) worker.join();
    EXPECT_FALSE(exists(inProduct("game/game.jar")));
}

TEST_F(EngineOverNetwork, ADriveThatGoesMidDownloadIsNeitherWrittenNorMadeAgain)
{
    // About 30 s to arrive: only the drive's going can end it soon.
    const TestPackage package = publish("game.zip", {{"game/a.bin", noise(200 * 1024)}, {"game/b/c.bin", noise(200 * 1024)}},
                                        optionsFor("game/a.bin", ""));
    writeDescriptor({package.line});
    server->setBehaviour(Behaviour::SlowBody, "game.zip");
    server->setSlowBodyDelayMs(300);

    std::unique_ptr<SoftwareUpdater> updater = newUpdater(server->baseAddress());
    ASSERT_EQ(1, updater->checkForUpdates());
    vt::test::LogCapture log;
    Poco::Thread worker;
    worker.start(*updater);
    ASSERT_TRUE(listener.firstProgress.tryWait(20000));
    // The drive is pulled: its folder is no longer where it was.
    const std::string productPath = product.substr(0, product.size() - 1);
    // The trailing slash was cut off above; with it the suffix would name an entry inside the
    // product folder and not a sibling of it.
    const std::string away = productPath + "-pulled";
    // Renaming a folder leaves files already open in it usable on Linux, so writing would not fail
    // by itself. The engine has to notice that the path is gone.
    ASSERT_EQ(0, std::rename(productPath.c_str(), away.c_str()));
    const Poco::Timestamp pulled;

    const bool ended = worker.tryJoin(30000);
    const Poco::Timestamp::TimeDiff took = pulled.elapsed();
    // Noted before the cleanup. A folder made again would block the rename back, since a directory
    // cannot be renamed onto one that is not empty, so it is removed first.
    const bool madeAgain = exists(productPath);
    if (madeAgain) vt::test::removeTree(productPath);
    // The real folder is put back before the remaining checks, so that they look into the product
    // and the fixture finds its folder at teardown.
    ASSERT_EQ(0, std::rename(away.c_str(), productPath.c_str()));
    EXPECT_TRUE(ended);
    if (!ended) worker.join();

    EXPECT_FALSE(madeAgain) << "folders of the drive were made on this disk";
    EXPECT_LT(took, 10 * Poco::Timestamp::resolution()) << "the transfer went on into the pulled drive";
    // The message appears once, however many files or steps were still to come.
    EXPECT_EQ(1u, log.count("The product directory " + product + " is gone; the update stops"));
    EXPECT_FALSE(exists(inProduct("game/a.bin")));
    // The run ends as a run does, so the dialog closes and the launch follows.
    EXPECT_EQ(1, listener.finished);
}

// The descriptor's size is wrong in both cases, once far too small and once far too large. The
// outcome must follow the length the server announces: a refusal before the body is read, or a
// normal install.
TEST_F(EngineOverNetwork, APackageIsHeldToTheDrivesSpaceByTheServersLengthNotTheDescriptors)
{
    // A small drive: the temporary folder on a tmpfs of 4 MiB (the drive keeps a twentieth free).
    Poco::File(paths.tempDir).createDirectories();
    // The small file system is tied to this object, which is declared before the loop and so
    // outlives the engines made in it.
    const vt::test::SmallDrive drive(paths.tempDir, "4m");
    if (!drive.mounted()) GTEST_SKIP() << "cannot mount a small file system here (needs root)";

    struct Case
    {
        std::string what;
        std::size_t contentSize;
        std::string descriptorSize;
        bool fits;
    };
    // Of 4194304 bytes about 3.98 million may be used after the twentieth kept free. The 6 MiB
    // content exceeds that although its descriptor says 1000 bytes; the 64 KiB content fits
    // although its descriptor says two billion.
    const Case cases[] = {
        {"too large, though the descriptor says it is small", 6 * 1024 * 1024, "1000", false},
        {"small, though the descriptor says it is huge", 64 * 1024, "2000000000", true},
    };
    // In this order: the first installs nothing.
    for (const auto& c : cases)
    {
        const TestPackage package = publish("game.zip", {{"game.jar", noise(c.contentSize)}}, optionsFor("game.jar", "game"));
        // Field 6 is the package size.
        writeDescriptor({withField(package.line, 6, c.descriptorSize)});
        vt::test::RecordingListener events;
        vt::test::LogCapture log;
        std::unique_ptr<SoftwareUpdater> updater = newUpdater(server->baseAddress());
        // Replaces the fixture's listener, so that events are counted for each case separately;
        // the fixture's would add up both runs.
        updater->setListener(&events);
        EXPECT_EQ(1, updater->checkForUpdates()) << c.what;
        updater->run();

        const std::string refusal = "Not enough free space on the drive for " + downloadedFile(package, "game.zip") + ": ";
        EXPECT_EQ(c.fits ? 0u : 1u, countStartingWith(log.texts(), refusal)) << c.what;
        const auto texts = log.texts();
        EXPECT_EQ(c.fits, exists(inProduct("game/game.jar"))) << c.what << ":\n" << Poco::cat(std::string("\n"), texts.begin(), texts.end());
        // Gone in both cases: removed after the install, and not left behind by the refusal.
        EXPECT_FALSE(exists(packageFolder(package))) << c.what;
        if (!c.fits)
        {
            // Refused on the server's length alone: not a byte of the body was taken.
            EXPECT_TRUE(events.percents.empty()) << c.what;
            EXPECT_FALSE(anyStartsWith(log.texts(), "Error: Incorrect md5")) << c.what;
        }
        EXPECT_EQ(1, events.finished) << c.what;
    }
}

struct HugeReplyCase
{
    const char* name;
    const char* onlyFor;
    Poco::Int64 size;
    // A part of the log line, looked for anywhere in it and not only at its start.
    const char* expectedLog;
    int expectedCheck;
};

class HugeReply : public EngineOverNetwork, public ::testing::WithParamInterface<HugeReplyCase>
{
};

TEST_P(HugeReply, IsAFailedRead)
{
    const HugeReplyCase& c = GetParam();
    const TestPackage package = publish("game.zip", {{"game.jar", "jar v2"}}, optionsFor("game.jar", "game"));
    writeDescriptor({package.line});
    server->setBehaviour(Behaviour::HugeBody, c.onlyFor);
    server->setHugeBodySize(c.size);
    vt::test::LogCapture log;

    // A refused API reply leaves the default location, which this server also serves.
    EXPECT_EQ(c.expectedCheck, checkAndRun());
    // An answer of 1 goes with a completed install here: the package itself is served normally, so
    // only an unread descriptor can prevent it.
    EXPECT_EQ(c.expectedCheck == 1, exists(inProduct("game/game.jar")));
    const std::vector<std::string> texts = log.texts();
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [&](const std::string& text) {
        return text.find(c.expectedLog) != std::string::npos;
    })) << "no line saying the reply was too large";
}

// The API reply may have 8192 bytes and the descriptor 4194304; the sizes sent, 1 MiB and 16 MiB,
// are 128 times and 4 times the limit. An oversized API reply only costs the fallback to the
// default location, while an oversized descriptor leaves nothing to update.
INSTANTIATE_TEST_SUITE_P(
    Replies, HugeReply,
    ::testing::Values(HugeReplyCase{"Api", "/api", 1024 * 1024, "Reply larger than 8192 bytes", 1},
                      HugeReplyCase{"Descriptor", "vtupdate.info", 16 * 1024 * 1024,
                                    "Reply larger than 4194304 bytes", 0}),
    [](const ::testing::TestParamInfo<HugeReplyCase>& info) { return std::string(info.param.name); });

}

// The status is logged at debug level with the full address of the request. That line tells a
// missing package from a damaged one, as both otherwise end in the same warning about a wrong
// digest.
TEST_F(EngineOverNetwork, AnErrorStatusIsLoggedWithItsAddress)
{
    const TestPackage package = publish("game.zip", {{"game.jar", "jar v2"}}, optionsFor("game.jar", "game"));
    writeDescriptor({package.line});
    server->setBehaviour(Behaviour::NotFound, "game.zip");
    vt::test::LogCapture log;

    std::unique_ptr<SoftwareUpdater> updater = newUpdater(server->baseAddress(), SHORT_BUDGET_MS);
    if (updater->checkForUpdates() != 0) updater->run();

    // The package is still judged by its digest; the status says why it failed.
    EXPECT_TRUE(log.has(Poco::Message::PRIO_DEBUG,
                        "The server answered 404 Not Found for " + server->baseAddress() + "/sw/00-updates/game.zip"));
}
