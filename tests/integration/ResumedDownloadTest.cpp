/*
 * Tests how the download of a package goes on after it was broken off, by a later start or within
 * the same run. The fixture holds a server, the published package, its bytes and its size, and
 * these must describe the same file. keepFirst lays down what an earlier run would have left,
 * checkAndRun then takes an engine through the check and the run, and the tests compare the
 * product folder, the log, and the ranges and byte counts the server saw. Tests that loop over
 * cases put up a new server for each, so that these counts start at zero.
 */
#include "vtupdater/SoftwareUpdater.h"
#include "vtupdater/download/HttpUpdateSource.h"

#include "support/EngineTest.h"
#include "support/FreeSpaceWatch.h"
#include "support/KeptRecords.h"
#include "support/LogCapture.h"
#include "support/SmallDrive.h"
#include "support/TestHttpsServer.h"
#include "support/TestPackages.h"
#include "support/WaitUntil.h"
#include "vtutil/Constants.h"
#include "vtutil/FileTools.h"
#include "vtutil/FileUtils.h"
#include "vtutil/transport/RequestLimit.h"

#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/File.h>
#include <Poco/FileStream.h>
#include <Poco/Thread.h>
#include <Poco/Timestamp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace {

using Behaviour = vt::test::TestHttpsServer::Behaviour;
using vt::test::anyStartsWith;
using vt::test::countStartingWith;
using vt::test::TestPackage;
using vt::updater::HttpUpdateSource;
using vt::updater::SoftwareUpdater;
using vt::util::FileTools;
using vt::util::FileUtils;

// The key under which the server lists the requests and the bytes sent for the package.
const std::string PACKAGE_PATH = "/sw/00-updates/game.zip";

/// Text that deflates well, so that the package holds a long deflated entry.
std::string levels()
{
    std::string text;
    // The size is tested before each line is added, so the text ends with a whole line, at 300 *
    // 1024 = 307200 bytes or a little more. It comes out the same on each call, which installed()
    // relies on when it builds the text again.
    for (int i = 0; text.size() < 300 * 1024; ++i) text += "level " + std::to_string(i) + ": rocks, water, a door\n";
    return text;
}

/// The engine over the project's HTTPS test server, with a package of a
/// short stored-size entry, a long deflated one and one that does not compress.
class ResumedDownload : public vt::test::EngineTest
{
protected:
    void SetUp() override
    {
        // The base class comes first: the server and publishGame work in the folders it provides.
        EngineTest::SetUp();
        server.reset(new vt::test::TestHttpsServer(serverFolder.path()));
        publishGame(false);
    }

    void TearDown() override
    {
        // The server goes before the base class cleans up, in the reverse order of SetUp.
        server.reset();
        EngineTest::TearDown();
    }

    // Publishes the package and brings package, bytes and size up to date together. keepFirst cuts
    // from bytes and the tests reckon with size, so a test that publishes a package of its own has
    // to renew what it uses of them.
    void publishGame(bool critical)
    {
        package = publish("game.zip", {{"game.jar", "jar v2"}, {"data/levels.txt", levels()}, {"data/art.bin", noise}},
                          optionsFor("game.jar", "game", critical));
        writeDescriptor({package.line});
        bytes = FileTools::readFile(package.file);
        size = static_cast<Poco::Int64>(bytes.size());
    }

    // Where the engine keeps a partly fetched package. The validator and the record of flushed
    // bytes lie beside it, with .validator and .kept added to the name.
    std::string keptFile() const { return FileUtils::join(packageFolder(package), "game.zip"); }
    std::string validatorFile() const { return keptFile() + ".validator"; }

    /// What an interrupted earlier run leaves: the first length bytes of the
    /// package, and the validator of the reply they came from (none when empty).
    void keepFirst(Poco::Int64 length, const std::string& validator)
    {
        // substr stops at the end of bytes, so a length above size would keep just the package. A
        // test that needs more than that writes the file itself.
        vt::test::writeTree(packageFolder(package), {{"game.zip", bytes.substr(0, static_cast<std::size_t>(length))}});
        if (!validator.empty()) vt::test::writeTree(packageFolder(package), {{"game.zip.validator", validator}});
        // Comes last, when the bytes it records are in place. Without this record the kept bytes
        // would not be continued but fetched again.
        recordKept(package, "game.zip");
    }

    // A test passes its own listener where it needs the events of one start by themselves.
    // budgetMs is the time limit handed to the source, shortened by tests that wait for it to run
    // out.
    std::unique_ptr<SoftwareUpdater> newUpdater(vt::test::RecordingListener& events,
                                                long budgetMs = vt::util::RequestLimit::DEFAULT_BUDGET_MS)
    {
        std::unique_ptr<SoftwareUpdater> updater(
            new SoftwareUpdater(paths, new HttpUpdateSource(server->baseAddress(), budgetMs)));
        updater->setUpdateFile(vt::UPDATE_FILE_NAME);
        updater->setListener(&events);
        return updater;
    }

    /// What the controller does: the check, and the run when something is due.
    int checkAndRun(vt::test::RecordingListener& events, long budgetMs = vt::util::RequestLimit::DEFAULT_BUDGET_MS)
    {
        std::unique_ptr<SoftwareUpdater> updater = newUpdater(events, budgetMs);
        const int due = updater->checkForUpdates();
        if (due != 0) updater->run();
        // 0 when nothing is due, 1 for the ordinary package, 2 for a critical one.
        return due;
    }

    int checkAndRun() { return checkAndRun(listener); }

    bool installed() const
    {
        // Compares all three files in full, so a byte lost or doubled at the place where the
        // download was continued shows up here.
        return productFile("game/game.jar") == "jar v2" && productFile("game/data/levels.txt") == levels() &&
               productFile("game/data/art.bin") == noise;
    }

    /// The bar never goes back, and ends full.
    static void expectSteadyProgress(const vt::test::RecordingListener& events)
    {
        // ASSERT leaves only this helper; the test that called it goes on, but is marked as
        // failed.
        ASSERT_FALSE(events.percents.empty());
        // Equal neighbours are allowed: the bar may stand still, but not fall.
        EXPECT_TRUE(std::is_sorted(events.percents.begin(), events.percents.end()));
        EXPECT_EQ(100, events.percents.back());
    }

    // Made with the fixture, before SetUp runs, because publishGame packs it. Being random-like,
    // it keeps the package at more than 200 KiB, which the tests with many cuts need.
    const std::string noise = vt::test::noise(200 * 1024);
    std::unique_ptr<vt::test::TestHttpsServer> server;
    TestPackage package;
    std::string bytes;
    Poco::Int64 size = 0;
};

// --- Across runs ---

TEST_F(ResumedDownload, KeptBytesAreContinuedWhereverTheyEnd)
{
    struct Case
    {
        const char* where;
        // Any place will do: 10 lies within the first 30 bytes, the fixed part of a ZIP local
        // header, and size - 1 leaves a single byte to fetch.
        Poco::Int64 kept;
        bool withValidator;
    };
    const Case cases[] = {{"inside the first local header", 10, true},
                          {"inside the long deflated entry", size / 3, true},
                          {"one byte short", size - 1, true},
                          {"no validator kept: the range alone", size / 2, false}};
    for (const Case& c : cases)
    {
        // The case before has installed the package; without this, the next one would find nothing
        // due.
        emptyProduct();
        server.reset(new vt::test::TestHttpsServer(serverFolder.path()));
        const std::string tag = vt::test::TestHttpsServer::entityTag(package.file);
        keepFirst(c.kept, c.withValidator ? tag : "");
        vt::test::RecordingListener events;
        vt::test::LogCapture log;

        EXPECT_EQ(1, checkAndRun(events)) << c.where;

        EXPECT_TRUE(installed()) << c.where;
        const auto requests = server->requestsFor(PACKAGE_PATH);
        // One request in all: the continued download, with no separate read of the directory
        // before it.
        ASSERT_EQ(1u, requests.size()) << c.where;
        // With 10 bytes kept the range is "bytes=10-" and the server sends size - 10 bytes.
        // If-Range carries the kept tag, so that a file changed since would come whole; with no
        // tag kept, the header is left out.
        EXPECT_EQ("bytes=" + std::to_string(c.kept) + "-", requests[0].range) << c.where;
        EXPECT_EQ(c.withValidator ? tag : "", requests[0].ifRange) << c.where;
        EXPECT_EQ(size - c.kept, server->bytesSent(PACKAGE_PATH)) << c.where;
        EXPECT_TRUE(log.has(Poco::Message::PRIO_INFORMATION, "Resuming game.zip at " + std::to_string(c.kept) + " of " +
                                                                 std::to_string(size) + " bytes"))
            << c.where;
        expectSteadyProgress(events);
        EXPECT_FALSE(Poco::File(packageFolder(package)).exists()) << c.where;
    }
}

TEST_F(ResumedDownload, AfterAPulledStickOnlyWhatWasSurelyOnTheDriveIsContinued)
{
    // A later mount finds the record of an earlier one: past the flushed
    // bytes the kept ones may sit in space the drive counts as free.
    struct Case
    {
        const char* what;
        bool recorded;
        Poco::Int64 flushed;
        Poco::Int64 sent;
    };
    // The record decides, not the length of the file. For a package of 400000 bytes, 200000 are
    // kept; if 100000 of them were flushed, the download goes on at 100000 and 300000 are sent.
    // With nothing flushed, or with no record, all 400000 are sent.
    const Case cases[] = {{"flushed up to a quarter", true, size / 4, size - size / 4},
                          {"flushed up to the end of what is kept", true, size / 2, size - size / 2},
                          {"never flushed", true, 0, size},
                          {"without a record", false, 0, size}};
    for (const auto& c : cases)
    {
        emptyProduct();
        server.reset(new vt::test::TestHttpsServer(serverFolder.path()));
        keepFirst(size / 2, vt::test::TestHttpsServer::entityTag(package.file));
        // keepFirst has recorded the bytes for the present mount, which would let all of them
        // count. That record is removed and, where the case has one, replaced by a record from
        // another mount.
        Poco::File(keptFile() + ".kept").remove();
        if (c.recorded)
        {
            vt::test::writeTree(packageFolder(package),
                                {{"game.zip.kept", vt::test::keptRecord(vt::test::anotherMount(keptFile()), c.flushed)}});
        }
        // Unpacked from the kept bytes before the cut.
        vt::test::writeTree(packageFolder(package), {{"unpack/data/art.bin", "left by the cut"}});

        EXPECT_EQ(1, checkAndRun()) << c.what;

        // This also shows that the planted art.bin was not taken over: its content differs from
        // that of the package.
        EXPECT_TRUE(installed()) << c.what;
        EXPECT_EQ(c.sent, server->bytesSent(PACKAGE_PATH)) << c.what;
        EXPECT_FALSE(Poco::File(packageFolder(package)).exists()) << c.what;
    }
}

TEST_F(ResumedDownload, ACriticalPackageResumesTheSameWay)
{
    // Published anew before keepFirst, so that the kept half and its tag come from the critical
    // package.
    publishGame(true);
    keepFirst(size / 2, vt::test::TestHttpsServer::entityTag(package.file));

    // 2 is the check's answer for a critical package.
    EXPECT_EQ(2, checkAndRun());

    EXPECT_TRUE(installed());
    EXPECT_EQ(size - size / 2, server->bytesSent(PACKAGE_PATH));
}

TEST_F(ResumedDownload, OnlyTheRestCountsAgainstTheDrivesSpace)
{
    // A 4 MiB drive holds the 1.5 MB package and its unpacked file, but not
    // the kept bytes counted twice besides them.
    Poco::File(paths.tempDir).createDirectories();
    const vt::test::SmallDrive drive(paths.tempDir, "4m");
    if (!drive.mounted()) GTEST_SKIP() << "cannot mount a small file system here (needs root)";
    const std::string big = vt::test::noise(1500 * 1000);
    package = publish("game.zip", {{"game.jar", "jar v2"}, {"big.bin", big}}, optionsFor("game.jar", "game"));
    // The same renewal as in publishGame, done by hand for the larger package.
    writeDescriptor({package.line});
    bytes = FileTools::readFile(package.file);
    size = static_cast<Poco::Int64>(bytes.size());
    // The package and its unpacked file need about 3.0 MB of the 4194304 bytes. If the 1.2 MB kept
    // were counted once more, that would make 4.2 MB and the package would be turned away.
    keepFirst(1200 * 1000, vt::test::TestHttpsServer::entityTag(package.file));
    vt::test::LogCapture log;

    EXPECT_EQ(1, checkAndRun());

    EXPECT_FALSE(anyStartsWith(log.texts(), "Not enough free space on the drive"));
    // Compared inside EXPECT_TRUE so that a failure does not print 1.5 MB of noise.
    EXPECT_TRUE(big == productFile("game/big.bin"));
    EXPECT_EQ(size - 1200 * 1000, server->bytesSent(PACKAGE_PATH));
}

TEST_F(ResumedDownload, WhenTheRestCannotBeUsedThePackageIsFetchedWhole)
{
    struct Case
    {
        const char* name;
        Behaviour behaviour;
        bool staleValidator;
        // 1 where the answer to the first request is itself the whole package and can be used at
        // once; 2 where that answer is of no use and the package has to be asked for again.
        std::size_t requests;
        const char* logged;
    };
    const std::string kept = std::to_string(size / 2);
    const Case cases[] = {
        {"the server ignores ranges", Behaviour::IgnoresRanges, false, 1,
         "The server sent game.zip whole instead of from byte "},
        {"the package changed on the server", Behaviour::Normal, true, 1,
         "The server sent game.zip whole instead of from byte "},
        {"a Content-Range that does not start at the kept length", Behaviour::WrongContentRange, false, 2,
         "Cannot resume game.zip at "},
        {"416 Range Not Satisfiable", Behaviour::RangeNotSatisfiable, false, 2, "Cannot resume game.zip at "}};
    for (const Case& c : cases)
    {
        emptyProduct();
        server.reset(new vt::test::TestHttpsServer(serverFolder.path()));
        server->setBehaviour(c.behaviour, "game.zip");
        // A tag that does not match makes the server ignore the range and answer with the whole
        // file, as If-Range demands.
        keepFirst(size / 2, c.staleValidator ? "\"an-older-file\"" : vt::test::TestHttpsServer::entityTag(package.file));
        vt::test::RecordingListener events;
        vt::test::LogCapture log;

        EXPECT_EQ(1, checkAndRun(events)) << c.name;

        EXPECT_TRUE(installed()) << c.name;
        const auto requests = server->requestsFor(PACKAGE_PATH);
        ASSERT_EQ(c.requests, requests.size()) << c.name;
        EXPECT_FALSE(requests.front().range.empty()) << c.name;
        // The whole package is asked for without a range once the rest proved unusable.
        EXPECT_TRUE(requests.back().range.empty() || c.requests == 1) << c.name;
        EXPECT_TRUE(anyStartsWith(log.texts(), c.logged)) << c.name;
        ASSERT_FALSE(events.percents.empty()) << c.name;
        // Only the end of the bar is checked here, not that it never went back, unlike in
        // expectSteadyProgress.
        EXPECT_EQ(100, events.percents.back()) << c.name;
    }
}

TEST_F(ResumedDownload, AResumeThatFailsKeepsTheBytesForTheNextStart)
{
    // Nothing here says the file changed on the server: the kept half stays.
    struct Case
    {
        const char* name;
        Behaviour behaviour;
    };
    const Case cases[] = {{"404 Not Found", Behaviour::NotFound},
                          {"503 Service Unavailable", Behaviour::Unavailable},
                          {"400 Bad Request, as nginx answers a damaged header", Behaviour::BadRequest},
                          {"the connection dropped before an answer", Behaviour::DropsConnection},
                          {"no answer within the time limit", Behaviour::NoAnswer},
                          {"a body that ends short of its length", Behaviour::TruncatedBody}};
    const std::string half = bytes.substr(0, static_cast<std::size_t>(size / 2));
    for (const Case& c : cases)
    {
        emptyProduct();
        server.reset(new vt::test::TestHttpsServer(serverFolder.path()));
        server->setBehaviour(c.behaviour, "game.zip");
        keepFirst(size / 2, vt::test::TestHttpsServer::entityTag(package.file));
        vt::test::RecordingListener events;
        vt::test::LogCapture log;

        // A limit of 1.5 s, so that the server that gives no answer does not hold the test up for
        // the default time.
        EXPECT_EQ(1, checkAndRun(events, 1500)) << c.name;

        EXPECT_EQ("", productFile("game/game.jar")) << c.name;
        // The kept bytes must be the same as before, neither shortened nor added to. The
        // comparison is inside EXPECT_TRUE to keep binary data out of the output.
        EXPECT_TRUE(half == FileTools::readFile(keptFile())) << c.name;
        // The record, too, still vouches for the whole half under the present mount; otherwise the
        // next start could not go on from there.
        EXPECT_EQ(vt::test::keptRecord(vt::test::thisMount(keptFile()), static_cast<Poco::UInt64>(size / 2)),
                  FileTools::readFile(keptFile() + ".kept"))
            << c.name;
        EXPECT_TRUE(Poco::File(validatorFile()).exists()) << c.name;
        EXPECT_FALSE(anyStartsWith(log.texts(), "Error: Incorrect md5 for downloaded file")) << c.name;
        EXPECT_TRUE(log.has(Poco::Message::PRIO_WARNING, "Download of game.zip cut short at " + std::to_string(size / 2) +
                                                              " bytes; the next start continues it"))
            << c.name;

        // The next start asks for the same rest.
        server->setBehaviour(Behaviour::Normal);
        EXPECT_EQ(1, checkAndRun()) << c.name;
        EXPECT_TRUE(installed()) << c.name;
        EXPECT_EQ("bytes=" + std::to_string(size / 2) + "-", server->requestsFor(PACKAGE_PATH).back().range) << c.name;
        // The server has counted since before the failed start, so the failed answers must have
        // added nothing: the sum is just the second half.
        EXPECT_EQ(size - size / 2, server->bytesSent(PACKAGE_PATH)) << c.name;
    }
}

TEST_F(ResumedDownload, AServerThatClaimsBytesPastItsEndIsNotBelieved)
{
    // More is kept than the server's file has, and the server still answers 206 for it.
    vt::test::writeTree(packageFolder(package), {{"game.zip", bytes + std::string(1000, 'k')}});
    vt::test::writeTree(packageFolder(package),
                        {{"game.zip.validator", vt::test::TestHttpsServer::entityTag(package.file)}});
    // Records size + 1000 bytes, so that the whole surplus counts as kept and the range asked for
    // begins beyond the end of the server's file.
    recordKept(package, "game.zip");
    server->setBehaviour(Behaviour::EndlessRange, "game.zip");
    // Gives the made-up rest a length, 16 MiB, far more than the package has.
    server->setHugeBodySize(Poco::Int64(16) * 1024 * 1024);
    vt::test::LogCapture log;

    EXPECT_EQ(1, checkAndRun());

    EXPECT_TRUE(installed());
    EXPECT_TRUE(anyStartsWith(log.texts(), "Cannot resume game.zip at " + std::to_string(size + 1000) +
                                               " bytes: the server sent the range \"bytes " + std::to_string(size + 1000) +
                                               "-"));
    // The claimed range has to be turned down before anything of the body is added to the kept
    // bytes.
    EXPECT_FALSE(anyStartsWith(log.texts(), "Resuming game.zip"));
    const auto requests = server->requestsFor(PACKAGE_PATH);
    ASSERT_EQ(2u, requests.size());
    EXPECT_EQ("", requests[1].range);
}

TEST_F(ResumedDownload, ADamagedValidatorIsNeverSentAndThePackageIsFetchedWhole)
{
    // The length is given because a plain C string would end at the zero byte inside the tag. The
    // ten bytes are the nine of the literal, that zero among them, and its closing zero.
    keepFirst(size / 2, std::string("\"abc\0def\"", 10));
    vt::test::LogCapture log;

    EXPECT_EQ(1, checkAndRun());

    EXPECT_TRUE(installed());
    const auto requests = server->requestsFor(PACKAGE_PATH);
    ASSERT_EQ(1u, requests.size());
    // Without a usable validator neither header is sent, although the kept bytes are there. A
    // validator that is missing is another matter: then the range is sent alone.
    EXPECT_EQ("", requests[0].range);
    EXPECT_EQ("", requests[0].ifRange);
    EXPECT_EQ(size, server->bytesSent(PACKAGE_PATH));
    EXPECT_TRUE(log.has(Poco::Message::PRIO_WARNING, "The validator kept for game.zip is damaged; fetching it whole"));
}

TEST_F(ResumedDownload, AnEndlessBodyIsCutWhereItMustEndAndTheDriveKeepsItsMargin)
{
    // A drive of 4 MiB holds the package many times over, but not what these servers would send.
    Poco::File(paths.tempDir).createDirectories();
    const vt::test::SmallDrive drive(paths.tempDir, "4m");
    if (!drive.mounted()) GTEST_SKIP() << "cannot mount a small file system here (needs root)";
    struct Case
    {
        const char* name;
        Behaviour behaviour;
        Poco::Int64 kept;
        bool installs;
        std::string warning;
    };
    // The two cases are bounded in different ways. Without a length only the free space can end
    // the transfer, and nothing is installed. With a range the total is known, so the body is cut
    // at size and the package goes in.
    const Case cases[] = {
        {"200 without a length", Behaviour::UnannouncedHugeBody, 0, false,
         "Not enough free space on the drive for " + keptFile() + ": the server sent more than "},
        {"206 past its own range", Behaviour::EndlessRange, size / 2, true,
         "The server sent more of game.zip than the " + std::to_string(size) + " bytes it gave; the rest is not taken"}};
    // In this order, so that the first installs nothing and leaves the
    // drive, which stays mounted, as it found it.
    for (const Case& c : cases)
    {
        server.reset(new vt::test::TestHttpsServer(serverFolder.path()));
        server->setBehaviour(c.behaviour, "game.zip");
        // 64 MiB against a drive of 4 MiB: taking all that is sent would fill it sixteen times
        // over.
        server->setHugeBodySize(Poco::Int64(64) * 1024 * 1024);
        if (c.kept > 0) keepFirst(c.kept, vt::test::TestHttpsServer::entityTag(package.file));
        vt::test::LogCapture log;
        // Set up before the start, because it has to see the free space at its lowest, while the
        // download is running.
        vt::test::FreeSpaceWatch watch(paths.tempDir);

        EXPECT_EQ(1, checkAndRun()) << c.name;

        EXPECT_GE(watch.leastFree(), watch.keptFree()) << c.name;
        EXPECT_EQ(c.installs, installed()) << c.name;
        EXPECT_EQ(1u, countStartingWith(log.texts(), c.warning)) << c.name;
        // Gone in both cases: after the install in one, and in the other because a body without
        // end is not worth continuing.
        EXPECT_FALSE(Poco::File(keptFile()).exists()) << c.name;
        const auto texts = log.texts();
        // The engine has to stop by its own reckoning, before the system reports a full drive.
        EXPECT_TRUE(std::none_of(texts.begin(), texts.end(), [](const std::string& text) {
            return text.find("No space left") != std::string::npos;
        })) << c.name;
    }
}

TEST_F(ResumedDownload, KeptBytesThatAreWrongEndInAWrongDigestAndAreFetchedWholeInTheSameRun)
{
    // Kept bytes that the drive gives back wrong, though they were on it.
    std::string damaged = bytes.substr(0, static_cast<std::size_t>(size / 2));
    // Flips one bit in the middle. The length stays right and the server's tag still matches, so
    // nothing but the digest of the finished file can tell.
    damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x01);
    vt::test::writeTree(packageFolder(package), {{"game.zip", damaged}});
    vt::test::writeTree(packageFolder(package),
                        {{"game.zip.validator", vt::test::TestHttpsServer::entityTag(package.file)}});
    recordKept(package, "game.zip");
    vt::test::LogCapture log;

    EXPECT_EQ(1, checkAndRun());

    EXPECT_TRUE(installed());
    EXPECT_TRUE(log.has(Poco::Message::PRIO_WARNING, "Error: Incorrect md5 for downloaded file " + keptFile()));
    EXPECT_TRUE(log.has(Poco::Message::PRIO_WARNING,
                        "The kept part of game.zip was not what the server sent; fetching it whole"));
    EXPECT_FALSE(Poco::File(packageFolder(package)).exists());
    const auto requests = server->requestsFor(PACKAGE_PATH);
    // The first request fetches the rest, the second the whole package; the wrong half is not used
    // a second time.
    ASSERT_EQ(2u, requests.size());
    EXPECT_NE("", requests[0].range);
    EXPECT_EQ("", requests[1].range);
}

// --- Within a run ---

TEST_F(ResumedDownload, ATransferCutTwiceIsContinuedInTheSameRun)
{
    // The offsets count from the start of the package. With 400000 bytes the replies bring 100000,
    // 200000 and 100000: the sum is exactly size, so no byte is sent twice.
    server->cutAt({size / 4, size * 3 / 4});
    vt::test::LogCapture log;

    EXPECT_EQ(1, checkAndRun());

    EXPECT_TRUE(installed());
    const auto requests = server->requestsFor(PACKAGE_PATH);
    ASSERT_EQ(3u, requests.size());
    EXPECT_EQ("", requests[0].range);
    EXPECT_EQ("bytes=" + std::to_string(size / 4) + "-", requests[1].range);
    EXPECT_EQ("bytes=" + std::to_string(size * 3 / 4) + "-", requests[2].range);
    EXPECT_EQ(vt::test::TestHttpsServer::entityTag(package.file), requests[2].ifRange);
    EXPECT_EQ(size, server->bytesSent(PACKAGE_PATH));
    // The first pause lasts one second.
    EXPECT_TRUE(log.has(Poco::Message::PRIO_INFORMATION,
                        "Download of game.zip cut at " + std::to_string(size / 4) + " bytes, trying again in 1000 ms"));
    expectSteadyProgress(listener);
}

TEST_F(ResumedDownload, WithoutAnEntityTagTheModificationDateIdentifiesTheFile)
{
    server->setBehaviour(Behaviour::NoEntityTag, "game.zip");
    server->cutAt({size / 2});

    EXPECT_EQ(1, checkAndRun());

    EXPECT_TRUE(installed());
    const auto requests = server->requestsFor(PACKAGE_PATH);
    ASSERT_EQ(2u, requests.size());
    // If-Range takes a date in place of a tag. It has to be the file's modification time in the
    // HTTP format, as the server gave it.
    EXPECT_EQ(Poco::DateTimeFormatter::format(Poco::File(package.file).getLastModified(), Poco::DateTimeFormat::HTTP_FORMAT),
              requests[1].ifRange);
    EXPECT_EQ(size, server->bytesSent(PACKAGE_PATH));
}

TEST_F(ResumedDownload, AServerThatKeepsCuttingIsLeftAfterThreeTriesAndTheBytesAreKept)
{
    // The first reply brings the first half and ends; the tries after it bring nothing more, which
    // is why each cut is logged at size / 2.
    server->setBehaviour(Behaviour::TruncatedBody, "game.zip");
    vt::test::LogCapture log;

    EXPECT_EQ(1, checkAndRun());

    EXPECT_EQ("", productFile("game/game.jar"));
    // The first reply and three tries that bring nothing, after 1, 2 and 4 s.
    EXPECT_EQ(4u, server->requestsFor(PACKAGE_PATH).size());
    EXPECT_TRUE(log.has(Poco::Message::PRIO_INFORMATION, "Download of game.zip cut at " + std::to_string(size / 2) +
                                                              " bytes, trying again in 4000 ms"));
    EXPECT_TRUE(log.has(Poco::Message::PRIO_WARNING, "Download of game.zip given up after 3 tries without progress"));
    ASSERT_TRUE(Poco::File(keptFile()).exists());
    EXPECT_EQ(static_cast<Poco::File::FileSize>(size / 2), Poco::File(keptFile()).getSize());
    // All of them on the drive: a pulled stick would keep them too.
    EXPECT_EQ(vt::test::keptRecord(vt::test::thisMount(keptFile()), static_cast<Poco::UInt64>(size / 2)),
              FileTools::readFile(keptFile() + ".kept"));

    server->setBehaviour(Behaviour::Normal);
    EXPECT_EQ(1, checkAndRun());
    EXPECT_TRUE(installed());
    // The last request in the list is the one made by the second start.
    EXPECT_EQ("bytes=" + std::to_string(size / 2) + "-", server->requestsFor(PACKAGE_PATH).back().range);
}

TEST_F(ResumedDownload, AServerThatBringsOnlyALittleEachTimeIsNotAskedAgainAndAgain)
{
    // Every reply is cut one KiB further on: each try brings something, but
    // far less than a transfer must bring within its time limit.
    std::vector<Poco::Int64> offsets;
    // Cuts at 1024, 2048, 3072 and so on, up to the end of the package.
    for (Poco::Int64 at = 1024; at < size; at += 1024) offsets.push_back(at);
    server->cutAt(offsets);
    vt::test::LogCapture log;

    EXPECT_EQ(1, checkAndRun());

    EXPECT_EQ("", productFile("game/game.jar"));
    // Progress alone does not earn another try: after 1 KiB the run gives up with its first
    // request, and the bytes stay for the next start.
    EXPECT_EQ(1u, server->requestsFor(PACKAGE_PATH).size());
    EXPECT_FALSE(anyStartsWith(log.texts(), "Download of game.zip cut at "));
    ASSERT_TRUE(Poco::File(keptFile()).exists());
    EXPECT_EQ(static_cast<Poco::File::FileSize>(1024), Poco::File(keptFile()).getSize());
}

TEST_F(ResumedDownload, ALinkThatKeepsDroppingIsLeftAfterEightTriesAndTheNextStartGoesOn)
{
    // Every reply is dropped 20 KiB further on: each try makes progress, so
    // only the count of tries ends the run's tries.
    std::vector<Poco::Int64> drops;
    for (Poco::Int64 at = 20 * 1024; at < size; at += 20 * 1024) drops.push_back(at);
    // There must be more cuts than tries, or the package could arrive within the run; it also
    // keeps the index used for kept within the list.
    ASSERT_GT(drops.size(), static_cast<std::size_t>(HttpUpdateSource::MAX_TRIES));
    server->cutAt(drops);
    vt::test::LogCapture log;

    EXPECT_EQ(1, checkAndRun());

    EXPECT_EQ("", productFile("game/game.jar"));
    EXPECT_EQ(static_cast<std::size_t>(HttpUpdateSource::MAX_TRIES), server->requestsFor(PACKAGE_PATH).size());
    // Each try gets as far as the next cut, so the last one ends at drops[MAX_TRIES - 1]. With 8
    // tries that is 8 * 20480 = 163840 bytes.
    const Poco::Int64 kept = drops[HttpUpdateSource::MAX_TRIES - 1];
    EXPECT_TRUE(log.has(Poco::Message::PRIO_WARNING, "Download of game.zip given up after 8 tries; " + std::to_string(kept) +
                                                          " bytes kept"));
    ASSERT_TRUE(Poco::File(keptFile()).exists());
    EXPECT_EQ(static_cast<Poco::File::FileSize>(kept), Poco::File(keptFile()).getSize());

    EXPECT_EQ(1, checkAndRun());
    EXPECT_TRUE(installed());
    // Indexes count from 0, so MAX_TRIES is the first request after those of the first start.
    EXPECT_EQ("bytes=" + std::to_string(kept) + "-", server->requestsFor(PACKAGE_PATH)[HttpUpdateSource::MAX_TRIES].range);
    // Counted over both starts: together they fetched each byte once.
    EXPECT_EQ(size, server->bytesSent(PACKAGE_PATH));
}

TEST_F(ResumedDownload, ALinkThatSlowsToATrickleIsGivenUpAcrossItsTriesWithinOneBudget)
{
    // After the first 64 KiB the link brings 4 KiB a second and drops every
    // reply after 6 KiB: every three tries bring 16 KiB, but those tries
    // and the pauses between them take longer than the budget of 6 s.
    const long budgetMs = 6000;
    const Poco::Int64 fast = 64 * 1024;
    package = publish("game.zip", {{"game.jar", "jar v2"}, {"data/art.bin", vt::test::noise(1024 * 1024)}},
                      optionsFor("game.jar", "game"));
    writeDescriptor({package.line});
    // Only size is renewed; bytes still holds the package from SetUp, so keepFirst would not fit
    // this test.
    size = static_cast<Poco::Int64>(Poco::File(package.file).getSize());
    server->setBehaviour(Behaviour::SlowBody, "game.zip");
    server->setSlowFrom(fast);
    server->setSlowBodyDelayMs(1000);
    std::vector<Poco::Int64> drops;
    // The first cut is at 70 KiB, 6 KiB into the slow part, the next at 76 KiB. At 4 KiB a second
    // each of these replies takes about a second and a half.
    for (Poco::Int64 at = fast + 6 * 1024; at < size; at += 6 * 1024) drops.push_back(at);
    server->cutAt(drops);
    vt::test::LogCapture log;
    std::unique_ptr<SoftwareUpdater> updater = newUpdater(listener, budgetMs);
    ASSERT_EQ(1, updater->checkForUpdates());

    Poco::Thread worker;
    // The thread works on the engine by reference, so it has to be joined before updater is
    // destroyed.
    worker.start(*updater);
    // The bound of the wait only keeps a failing test from running on.
    const bool ended = worker.tryJoin(90000);
    if (!ended)
    {
        updater->cancel();
        worker.join();
    }

    // Asserted only after the join: a failed ASSERT leaves the test at once and would destroy the
    // engine while the thread still used it.
    ASSERT_TRUE(ended) << "still fetching the trickle after 90 s";
    EXPECT_EQ("", productFile("game/game.jar"));
    const auto requests = server->requestsFor(PACKAGE_PATH);
    const auto resumed = std::count_if(requests.begin(), requests.end(), [](const auto& r) { return !r.range.empty(); });
    EXPECT_GE(resumed, 1) << "the trickle went on in a resumed request";
    ASSERT_TRUE(Poco::File(keptFile()).exists());
    // At least the fast part has to be kept, however little the trickle added.
    EXPECT_GE(Poco::File(keptFile()).getSize(), static_cast<Poco::File::FileSize>(fast));
    // Given up once the budget passed, pauses included, without 16 KiB more.
    const auto texts = log.texts();
    EXPECT_EQ(1u, countStartingWith(texts, "Download of game.zip given up after "));
    const auto givenUp = std::find_if(texts.begin(), texts.end(), [](const std::string& text) {
        return text.find(" tries at its time limit; ") != std::string::npos;
    });
    ASSERT_NE(texts.end(), givenUp);
    // Every request the server saw was one of the tries counted, and no more than a run allows.
    const int tries = std::stoi(givenUp->substr(std::string("Download of game.zip given up after ").size()));
    // There may be more tries than requests, since a try can end before its request reaches the
    // server.
    EXPECT_GE(tries, static_cast<int>(requests.size()));
    EXPECT_LE(tries, HttpUpdateSource::MAX_TRIES);
}

TEST_F(ResumedDownload, CancelEndsThePauseBeforeTheNextTryAtOnce)
{
    server->setBehaviour(Behaviour::TruncatedBody, "game.zip");
    vt::test::LogCapture log;
    std::unique_ptr<SoftwareUpdater> updater = newUpdater(listener);
    ASSERT_EQ(1, updater->checkForUpdates());
    Poco::Thread worker;
    worker.start(*updater);
    const std::string longestPause =
        "Download of game.zip cut at " + std::to_string(size / 2) + " bytes, trying again in 4000 ms";
    // The line is logged as the third pause begins, so from here on the worker is waiting and not
    // transferring.
    ASSERT_TRUE(vt::test::waitUntil([&] { return log.count(longestPause) == 1; }, 30000));

    const Poco::Timestamp cancelled;
    updater->cancel();
    ASSERT_TRUE(worker.tryJoin(20000));

    // Well within the four seconds the pause would have lasted.
    EXPECT_LT(cancelled.elapsed(), 2 * Poco::Timestamp::resolution());
    // The first request and the tries after the pauses of 1 and 2 s. A fourth would mean that the
    // run went on after the cancel.
    EXPECT_EQ(3u, server->requestsFor(PACKAGE_PATH).size());
    EXPECT_EQ(0, listener.finished);
    // A cancelled run leaves the bytes it has, just as one that gave up does.
    EXPECT_TRUE(Poco::File(keptFile()).exists());
}

}
