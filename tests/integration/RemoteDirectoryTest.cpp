// A package's directory read from the server before the package: one the
// drive keeps out is refused before anything of it is written, and the start
// shows no dialog for it.

#include "vtupdater/SoftwareUpdater.h"
#include "vtupdater/download/HttpUpdateSource.h"

#include "support/EngineTest.h"
#include "support/LogCapture.h"
#include "support/NginxServer.h"
#include "support/TestHttpsServer.h"
#include "support/TestPackages.h"
#include "support/WaitUntil.h"
#include "vtutil/Constants.h"
#include "vtutil/FileUtils.h"
#include "vtutil/storage/FileOperations.h"

#include <Poco/File.h>
#include <Poco/TemporaryFile.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

using Behaviour = vt::test::TestHttpsServer::Behaviour;
using vt::test::anyStartsWith;
using vt::test::FileTree;
using vt::test::TestPackage;
using vt::updater::HttpUpdateSource;
using vt::updater::SoftwareUpdater;
using vt::util::FileUtils;

// The last 81920 bytes (80 * 1024) as a suffix range: the number counts back from the end of the
// file. A ZIP archive keeps its directory at its end, so one such request can bring the directory
// without fetching the entries.
const std::string TAIL_RANGE = "bytes=-81920";

// The path a package has on the servers. requestsFor and requestCount look requests up by it, so
// it must match the folder the packages are served from, or the counts below would find nothing.
std::string onServer(const std::string& name)
{
    return "/sw/00-updates/" + name;
}

/// Notes every file the engine writes.
class WrittenFiles : public vt::util::FileOperations
{
public:
    // Only writes that go through this method are seen; the other operations are the base class's
    // own and leave no trace in the list.
    void writeFile(const std::string& path, const std::function<void(std::ostream&)>& fill) override
    {
        // Noted before the base class writes, so that a write which throws halfway is on the list
        // too.
        written.push_back(path);
        FileOperations::writeFile(path, fill);
    }

    std::vector<std::string> written;
};

// Joins the captured lines into one text, for the message of a failed expectation.
std::string logged(const vt::test::LogCapture& log)
{
    std::string lines;
    for (const auto& text : log.texts()) lines += text + "\n";
    return lines;
}

class RemoteDirectory : public vt::test::EngineTest
{
protected:
    /// One start's engine, as the controller makes it, talking to server.
    std::unique_ptr<SoftwareUpdater> newUpdater(const std::string& server)
    {
        std::unique_ptr<SoftwareUpdater> updater(new SoftwareUpdater(paths, new HttpUpdateSource(server)));
        updater->setUpdateFile(vt::UPDATE_FILE_NAME);
        // Each engine gets the fixture's one listener, so what it records can add up over several
        // starts of a test.
        updater->setListener(&listener);
        return updater;
    }

    /// One start: the check, and the run when it answers that something is due.
    int start(const std::string& server, const Poco::SharedPtr<vt::util::FileOperations>& files = nullptr)
    {
        // A fresh engine for each start, destroyed on return: a second start can know of the first
        // only through what is on the drive or the server.
        std::unique_ptr<SoftwareUpdater> updater = newUpdater(server);
        if (files) updater->setFileOperations(files);
        const int due = updater->checkForUpdates();
        // With 0 the run is left out, so a test that expects 0 also shows that the check alone did
        // everything it then finds in the log and in the product folder.
        if (due != 0) updater->run();
        return due;
    }

    /// The player's folder where the package puts the file data/b.txt of its target folder "game".
    const FileTree players = {{"game/data/b.txt/mine.txt", "the player's"}};
    // The refusal as it is logged. It comes from the file data/b.txt, unpacked into the target
    // folder "game", meeting the folder of the same name that players puts there; the tests expect
    // it once per start.
    const std::string warning(const std::string& package) const
    {
        return "Not installing " + package + ": " + inProduct("game/data/b.txt")
               + " is a folder where the package puts a file; the next start tries again";
    }
    /// A package with data/b.txt in it, and with count more files.
    TestPackage publishDoomed(int count = 0)
    {
        FileTree files = {{"a.txt", "new a"}, {"data/b.txt", "new b"}};
        // The extra files only make the directory longer. Each name has at least 64 characters,
        // and a ZIP directory entry adds 46 bytes to its name, so 3000 files need at least 3000 *
        // 110 = 330000 bytes, about four times what TAIL_RANGE brings.
        for (int i = 0; i < count; ++i)
        {
            files.emplace("more/a-file-name-long-enough-to-fill-the-directory-quickly-" + std::to_string(i) + ".txt",
                          std::to_string(i));
        }
        return publish("doomed.zip", files, optionsFor("a.txt", "game"));
    }
};

TEST_F(RemoteDirectory, APackageTheDriveKeepsOutIsRefusedBeforeAnythingIsWrittenAndNeedsNoDialog)
{
    const struct
    {
        const char* what;
        int moreFiles;        ///< enough for a directory larger than the first range
        bool withOther;       ///< another package is due and goes in
    } cases[] = {
        {"alone", 0, false},
        {"a directory beyond the first range", 3000, false},
        {"with another package", 0, true},
    };
    for (const auto& c : cases)
    {
        // A new server for each case, so that its list of requests starts empty and the counts
        // below hold for this case alone.
        vt::test::TestHttpsServer server(serverFolder.path());
        const TestPackage doomed = publishDoomed(c.moreFiles);
        const TestPackage other = publish("other.zip", {{"other.txt", "other"}}, optionsFor("other.txt", "other"));
        writeDescriptor(c.withOther ? std::vector<std::string>{doomed.line, other.line}
                                    : std::vector<std::string>{doomed.line});
        vt::test::writeTree(product, players);

        // Two starts, each as the first: nothing of the package is kept between them.
        for (int run = 0; run < 2; ++run)
        {
            vt::test::LogCapture log;
            auto* files = new WrittenFiles;
            // The shared pointer owns the object and outlives the engine made in start(), so files
            // can still be read afterwards. A second shared pointer must not be made from the raw
            // one, or the object would be deleted twice.
            const Poco::SharedPtr<vt::util::FileOperations> owned(files);
            const int due = start(server.baseAddress(), owned);
            // Alone, it is no update at all for this start: no dialog.
            EXPECT_EQ(c.withOther ? 1 : 0, due) << c.what;
            // The capture covers the check and, with the other package, the run as well. The
            // refusal must still show up once, not once for each of the two.
            EXPECT_EQ(1u, log.count(warning("doomed.zip"))) << c.what;
            EXPECT_FALSE(Poco::File(packageFolder(doomed)).exists()) << c.what;
            for (const auto& path : files->written)
            {
                EXPECT_EQ(std::string::npos, path.find(packageFolder(doomed))) << c.what << ": " << path;
            }
            // The tail, then, for a larger directory, the rest of it; never the package.
            const std::size_t perStart = c.moreFiles > 0 ? 2 : 1;
            // The server lives through both starts, so the list grows. With two requests per
            // start, the second start (run 1) has 4 in the list, and its tail request is at index
            // 2 * 1 = 2.
            const auto requests = server.requestsFor(onServer("doomed.zip"));
            ASSERT_EQ(perStart * (run + 1), requests.size()) << c.what;
            EXPECT_EQ(TAIL_RANGE, requests[perStart * run].range) << c.what;
            if (perStart == 2)
            {
                // Position 6 is the first character after "bytes=". A '-' there would be another
                // suffix range; the rest of the directory has to be asked for by its offset. at()
                // throws should the range be shorter than that.
                EXPECT_NE('-', requests.back().range.at(6)) << requests.back().range;
            }
            // A request without a range would have fetched the package whole.
            for (const auto& request : requests) EXPECT_FALSE(request.range.empty()) << c.what;
            EXPECT_EQ(c.withOther ? "other" : "", productFile("other/other.txt")) << c.what;
            EXPECT_EQ("the player's", productFile("game/data/b.txt/mine.txt")) << c.what;
            EXPECT_TRUE(listener.errors.empty()) << c.what;
            // Takes the other package's files out again, so that the second start finds it due
            // once more and also answers 1.
            if (c.withOther) vt::test::removeTree(inProduct("other"));
        }
        // Called by hand to clean up between the cases; gtest calls it again after the test, so
        // TearDown has to bear being run several times without a SetUp in between.
        TearDown();
    }
}

TEST_F(RemoteDirectory, WithoutRangesThePackageIsRefusedAtItsFirstEntryInTheWayAndNoLaterStartFetchesIt)
{
    vt::test::TestHttpsServer server(serverFolder.path(), Behaviour::IgnoresRanges);
    // The entry in the way comes first: nothing after it is unpacked.
    const TestPackage doomed = publish("doomed.zip", {{"data/b.txt", "new b"}, {"z.txt", "new z"}},
                                       optionsFor("z.txt", "game"));
    writeDescriptor({doomed.line});
    vt::test::writeTree(product, players);

    {
        vt::test::LogCapture log;
        auto* files = new WrittenFiles;
            const Poco::SharedPtr<vt::util::FileOperations> owned(files);
        // The check gets no directory from this server and so counts the package as due. Only the
        // run, which has the whole package, comes upon the entry in the way.
        EXPECT_EQ(1, start(server.baseAddress(), owned));
        EXPECT_TRUE(log.has(Poco::Message::PRIO_INFORMATION,
                            "Cannot read the directory of doomed.zip from the server, so it is fetched whole: "
                            "Protocol error: the server answered 200 OK to a range request"))
;
        EXPECT_EQ(1u, log.count(warning("doomed.zip")));
        EXPECT_FALSE(anyStartsWith(log.texts(), "Creating backup for "));
        EXPECT_FALSE(anyStartsWith(log.texts(), "Error applying update "));
        // z.txt sorts after data/b.txt in the package; a write to it would mean that unpacking
        // went on past the refusal.
        for (const auto& path : files->written) EXPECT_EQ(std::string::npos, path.find("z.txt")) << path;
        // The unpacked part is removed although the package file itself stays for the next start.
        EXPECT_FALSE(Poco::File(FileUtils::join(packageFolder(doomed), "unpack")).exists());
        EXPECT_EQ("the player's", productFile("game/data/b.txt/mine.txt"));
        EXPECT_EQ("", productFile("game/z.txt"));
    }
    // The package file stays, so the next start refuses it from there: no
    // transfer, and no dialog.
    const int requestsBefore = server.requestCount(onServer("doomed.zip"));
    vt::test::LogCapture log;
    EXPECT_EQ(0, start(server.baseAddress()));
    EXPECT_EQ(1u, log.count(warning("doomed.zip")));
    EXPECT_EQ(requestsBefore, server.requestCount(onServer("doomed.zip")));
    EXPECT_EQ("", productFile("game/z.txt"));
}

TEST_F(RemoteDirectory, AnEndRecordThatDoesNotHoldIsLeftForTheWholePackageAndAnInstallIsUnchanged)
{
    const struct
    {
        const char* what;
        Behaviour behaviour;
        // Counts the requests with a range only; the one that then fetches the whole package is
        // added where the list is checked.
        std::size_t rangeRequests;
        const char* fallback;   ///< the line that says why the directory was not used; empty when it was
    } cases[] = {
        {"a server that keeps to its ranges", Behaviour::Normal, 1, ""},
        {"an end record that claims the whole package", Behaviour::LyingEndRecord, 1,
         "Cannot read the directory of game.zip from the server, so it is fetched whole: "
         "Bad data format: Damaged or hostile archive: directory leaves no room for its entries"},
    };
    for (const auto& c : cases)
    {
        vt::test::TestHttpsServer server(serverFolder.path());
        const TestPackage package = publish("game.zip", {{"game.jar", "jar v2"}, {"data/levels.dat", "levels v2"}},
                                            optionsFor("game.jar", "game"));
        writeDescriptor({package.line});
        vt::test::writeTree(product, {{"game/game.jar", "jar v1"}});
        // Set for game.zip alone, so that the descriptor is still served as usual.
        server.setBehaviour(c.behaviour, "game.zip");

        vt::test::LogCapture log;
        // The listener is shared by the cases, so the test looks at the increase and not at the
        // total.
        const int finishedBefore = listener.finished;
        EXPECT_EQ(1, start(server.baseAddress())) << c.what;
        EXPECT_EQ("jar v2", productFile("game/game.jar")) << c.what;
        EXPECT_EQ("levels v2", productFile("game/data/levels.dat")) << c.what;
        EXPECT_FALSE(Poco::File(packageFolder(package)).exists()) << c.what;
        EXPECT_EQ(finishedBefore + 1, listener.finished) << c.what;
        EXPECT_EQ(100, listener.lastPercent()) << c.what;
        const auto requests = server.requestsFor(onServer("game.zip"));
        // Both cases give 1 + 1 = 2: first the tail, then the whole package without a range. A
        // directory that cannot be used costs no further try at it.
        ASSERT_EQ(c.rangeRequests + 1, requests.size()) << c.what;
        EXPECT_EQ(TAIL_RANGE, requests.front().range) << c.what;
        EXPECT_EQ("", requests.back().range) << c.what;
        // The first character tells whether a fallback line is expected: for "" it is the closing
        // zero, so no such line may appear at all.
        EXPECT_EQ(*c.fallback != 0, anyStartsWith(log.texts(), "Cannot read the directory of ")) << c.what;
        if (*c.fallback)
        {
            EXPECT_TRUE(log.has(Poco::Message::PRIO_INFORMATION, c.fallback)) << c.what << "\n" << logged(log);
        }
        TearDown();
    }
}

TEST_F(RemoteDirectory, TheDirectoriesTheRunReadsCountInTheBarWhichStillEndsAtAHundred)
{
    vt::test::TestHttpsServer server(serverFolder.path());
    // The check stops at the first package that is due; the run reads the second's directory.
    const TestPackage one = publish("one.zip", {{"one.txt", "new one"}}, optionsFor("one.txt", "one"));
    const TestPackage two = publish("two.zip", {{"two.txt", "new two"}}, optionsFor("two.txt", "two"));
    writeDescriptor({one.line, two.line});
    vt::test::writeTree(product, {{"one/one.txt", "old"}, {"two/two.txt", "old"}});

    EXPECT_EQ(1, start(server.baseAddress()));

    EXPECT_EQ("new one", productFile("one/one.txt"));
    EXPECT_EQ("new two", productFile("two/two.txt"));
    // Two requests for each package, the tail and the whole file. For one.zip the tail was read by
    // the check, so the run must not read it a second time.
    for (const std::string name : {"one.zip", "two.zip"})
    {
        const auto requests = server.requestsFor(onServer(name));
        ASSERT_EQ(2u, requests.size()) << name;
        EXPECT_EQ(TAIL_RANGE, requests.front().range) << name;
    }
    // Stops the test here when nothing was reported, because max_element of an empty list gives
    // end(), which must not be read.
    ASSERT_FALSE(listener.percents.empty());
    EXPECT_EQ(100, listener.lastPercent());
    // The last value alone would not show a bar that ran over 100 on the way and came back.
    EXPECT_EQ(100, *std::max_element(listener.percents.begin(), listener.percents.end()));
}

TEST_F(RemoteDirectory, NginxServesTheDirectoryOrTheWholePackageAndAKeptOutPackageIsNeverInstalled)
{
    for (const bool honourRanges : {true, false})
    {
        Poco::TemporaryFile root;
        Poco::File(root.path() + "/sw").createDirectories();
        // The folder has to exist before it can be copied, even when nothing was published into it
        // in this test.
        Poco::File(serverFolder.path()).createDirectories();
        Poco::File(serverFolder.path()).copyTo(root.path() + "/sw/00-updates");
        // Declared after root and so destroyed before it: the server has ended by the time its
        // folder is deleted.
        vt::test::NginxServer nginx(root.path(), honourRanges);
        // Written only now because it contains the address of the running server, from which the
        // engine learns where the updates are.
        vt::test::writeTree(root.path(), {{"api", "<update><url>" + nginx.baseAddress()
                                                      + "</url><bucket>sw</bucket><folder>00-updates</folder></update>"}});
        const std::string updates = root.path() + "/sw/00-updates";
        // Built straight into nginx's own copy of the folder, since a package published to
        // serverFolder now would no longer reach it.
        const TestPackage doomed =
            vt::test::buildPackage(updates, "doomed.zip", {{"a.txt", "new a"}, {"data/b.txt", "new b"}},
                                   optionsFor("a.txt", "game"));
        vt::test::writeTree(updates, {{"vtupdate.info", doomed.line + "\n"}});
        vt::test::writeTree(product, players);

        vt::test::LogCapture log;
        // With ranges, the check alone refuses it: no dialog, nothing fetched whole.
        EXPECT_EQ(honourRanges ? 0 : 1, start(nginx.baseAddress())) << honourRanges;
        EXPECT_EQ(1u, log.count(warning("doomed.zip"))) << honourRanges;
        // The package's folder is left only where the package was fetched whole and kept for the
        // next start.
        EXPECT_EQ(honourRanges, !Poco::File(packageFolder(doomed)).exists()) << honourRanges;
        EXPECT_EQ(!honourRanges, anyStartsWith(log.texts(), "Cannot read the directory of doomed.zip from the server"))
            << honourRanges;
        EXPECT_EQ("", productFile("game/a.txt")) << honourRanges;
        EXPECT_EQ("the player's", productFile("game/data/b.txt/mine.txt")) << honourRanges;
        // nginx logs a request once it has ended it, which may be after the program has read the reply.
        const std::string answered = honourRanges ? " 206 " : "GET /sw/00-updates/doomed.zip HTTP/1.1 200";
        const std::string other = honourRanges ? "GET /sw/00-updates/doomed.zip HTTP/1.1 200" : " 206 ";
        EXPECT_TRUE(vt::test::waitUntil([&] { return nginx.accessLog().find(answered) != std::string::npos; }, 10000))
            << nginx.accessLog();
        // Looked at after the wait, when the expected request is already in the log.
        EXPECT_EQ(std::string::npos, nginx.accessLog().find(other)) << nginx.accessLog();
        TearDown();
    }
}

}
