// The changed entries of a package fetched by range requests from nginx and
// from the test server: exactly the bytes asked for, or none at all when the
// server does not keep to the ranges.

#include "vtupdater/download/HttpUpdateSource.h"
#include "vtupdater/download/PartialPackage.h"

#include "support/EngineTest.h"
#include "support/LogCapture.h"
#include "support/NginxServer.h"
#include "support/TestHttpsServer.h"
#include "support/TestPackages.h"

#include <Poco/File.h>
#include <Poco/FileStream.h>
#include <Poco/TemporaryFile.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Behaviour = vt::test::TestHttpsServer::Behaviour;
using vt::test::FileTree;
using vt::updater::HttpUpdateSource;
using vt::updater::PartialPackage;
using vt::updater::RemoteDirectory;

// Packed, each file is joined by an .MD5 entry, so these five files give ten entries. The first
// test leaves out a.txt and c.txt, whose bytes are there to separate the wanted entries into
// several ranges.
const FileTree RELEASE = {{"check.txt", "check 2"},
                          {"a.txt", std::string(20000, 'a')},
                          {"b.txt", "b 2"},
                          {"c.txt", std::string(30000, 'c')},
                          {"d.txt", "d 2"}};

// Throws when the file cannot be opened, so a missing package stops the test rather than passing
// for an empty one.
std::string contentOf(const std::string& path)
{
    Poco::FileInputStream in(path);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

class PackageRanges : public vt::test::EngineTest
{
protected:
    /// The entries of the package's directory, as the server gives it, with these names.
    static std::vector<RemoteDirectory::Entry> chosen(HttpUpdateSource& source, const std::string& package,
                                                      Poco::Int64 size, const std::set<std::string>& names)
    {
        // A fatal ASSERT cannot be used in a function that returns a value. A failed read is
        // therefore recorded with EXPECT and gives an empty list, which the callers' check of the
        // count then stops on.
        const auto directory = source.readPackageDirectory(package, size, nullptr);
        EXPECT_TRUE(directory.has_value());
        std::vector<RemoteDirectory::Entry> entries;
        if (!directory) return entries;
        for (const auto& entry : *directory)
        {
            // A name the directory lacks is passed over silently, so callers compare the number of
            // entries with the number of names.
            if (names.count(entry.name) > 0) entries.push_back(entry);
        }
        // Puts the entries in the order they have in the package, whatever order the directory
        // lists them in. The test of unruly servers relies on this when it takes the last two.
        std::sort(entries.begin(), entries.end(),
                  [](const auto& a, const auto& b) { return a.headerOffset < b.headerOffset; });
        return entries;
    }

    /// The package's bytes in those ranges, one after the other.
    static std::string expectedBytes(const std::string& package, const PartialPackage& partial)
    {
        std::string bytes;
        // A range is a start counted from 0 and a length: first 100 and count 50 stand for bytes
        // 100 to 149.
        for (const auto& range : partial.ranges()) bytes += package.substr(range.first, range.count);
        return bytes;
    }
};

}

TEST_F(PackageRanges, NginxAndTheTestServerGiveExactlyTheRangesAskedFor)
{
    const std::set<std::string> names = {"b.txt", "b.txt.MD5", "d.txt", "d.txt.MD5", "check.txt", "check.txt.MD5"};
    for (const bool nginx : {true, false})
    {
        // Published anew in each pass, because the pass before ended with TearDown().
        const auto package = publish("game.zip", RELEASE, optionsFor("check.txt", "game"));
        const std::string bytes = contentOf(package.file);
        Poco::TemporaryFile root;
        // Declared outside the branches so that the chosen server lives to the end of the pass.
        // The other pointer stays null, which later tells whether requests can be inspected.
        std::unique_ptr<vt::test::NginxServer> nginxServer;
        std::unique_ptr<vt::test::TestHttpsServer> testServer;
        std::string address;
        if (nginx)
        {
            // nginx gets a tree with the updates under sw/00-updates, while the test server is
            // given the updates folder itself. Both answer for the package at the same path.
            Poco::File(root.path() + "/sw").createDirectories();
            Poco::File(serverFolder.path()).copyTo(root.path() + "/sw/00-updates");
            nginxServer = std::make_unique<vt::test::NginxServer>(root.path(), true);
            address = nginxServer->baseAddress();
        }
        else
        {
            testServer = std::make_unique<vt::test::TestHttpsServer>(serverFolder.path());
            address = testServer->baseAddress();
        }
        HttpUpdateSource source(address);
        const auto entries = chosen(source, "game.zip", static_cast<Poco::Int64>(bytes.size()), names);
        ASSERT_EQ(names.size(), entries.size()) << nginx;
        const PartialPackage partial(entries);
        // With a single range the test would not show that several are fetched and joined in
        // order.
        ASSERT_GT(partial.ranges().size(), 1u) << nginx;

        std::ostringstream out;
        // The callback adds up what it is given, so each call must report the newly arrived bytes
        // and not a running total.
        Poco::UInt64 arrived = 0;
        EXPECT_TRUE(source.fetchPackageRanges("game.zip", partial.ranges(), bytes.size(), out,
                                              [&arrived](Poco::UInt64 count) { arrived += count; }))
            << nginx;
        EXPECT_EQ(expectedBytes(bytes, partial), out.str()) << nginx;
        EXPECT_EQ(partial.entryBytes(), arrived) << nginx;
        if (testServer)
        {
            // One request per range after the directory's, none of them whole.
            const auto requests = testServer->requestsFor("/sw/00-updates/game.zip");
            // The first request is the directory's, so range i belongs to request i + 1; three
            // ranges make four requests.
            ASSERT_EQ(1 + partial.ranges().size(), requests.size());
            for (std::size_t i = 0; i < partial.ranges().size(); ++i)
            {
                const auto& range = partial.ranges()[i];
                // The last byte in a Range header is inclusive, hence the minus one: first 100 and
                // count 50 give "bytes=100-149".
                EXPECT_EQ("bytes=" + std::to_string(range.first) + "-" + std::to_string(range.first + range.count - 1),
                          requests[i + 1].range);
            }
        }
        // gtest calls TearDown() once more after the test body, so the fixture must bear repeated
        // calls after one SetUp(), and publish() must still work in between.
        TearDown();
    }
}

TEST_F(PackageRanges, AServerThatDoesNotKeepToTheRangesGivesNone)
{
    const auto package = publish("game.zip", RELEASE, optionsFor("check.txt", "game"));
    const std::string bytes = contentOf(package.file);
    const struct
    {
        const char* what;
        Behaviour behaviour;
        // The third case misleads through this field alone: the server behaves normally, but a
        // package of 5000 bytes is asked for as one of 5001, so the range it reports does not fit.
        Poco::UInt64 sizeAsked;   ///< the package's size as the directory read gave it
        const char* why;
    } cases[] = {
        {"ranges ignored", Behaviour::IgnoresRanges, bytes.size(),
         "Protocol error: the server answered 200 OK to a range request"},
        {"another range", Behaviour::WrongContentRange, bytes.size(), "Protocol error: the server sent the range"},
        {"a file of another size", Behaviour::Normal, bytes.size() + 1, "Protocol error: the server sent the range"},
        {"a reply cut short", Behaviour::TruncatedBody, bytes.size(), ""},
    };
    for (const auto& c : cases)
    {
        // Each case starts with a well-behaved server, since the directory must be read before
        // there are ranges to ask for. The fault is switched on afterwards, for game.zip.
        vt::test::TestHttpsServer server(serverFolder.path());
        HttpUpdateSource source(server.baseAddress());
        const auto all = chosen(source, "game.zip", static_cast<Poco::Int64>(bytes.size()),
                                {"check.txt", "check.txt.MD5", "a.txt", "a.txt.MD5", "b.txt", "b.txt.MD5", "c.txt",
                                 "c.txt.MD5", "d.txt", "d.txt.MD5"});
        // Also guards the step back by two from the end below, which needs at least two entries.
        ASSERT_EQ(10u, all.size()) << c.what;
        // The last two: past the middle of the file, where a truncated body ends.
        const PartialPackage partial({all.end() - 2, all.end()});
        server.setBehaviour(c.behaviour, "game.zip");

        // Created after the directory has been read, so it holds the messages of the fetch alone.
        vt::test::LogCapture log;
        std::ostringstream out;
        EXPECT_FALSE(source.fetchPackageRanges("game.zip", partial.ranges(), c.sizeAsked, out, nullptr)) << c.what;
        const std::string line = std::string("Cannot fetch the changed files of game.zip by ranges, so it is fetched whole: ") + c.why;
        const auto texts = log.texts();
        EXPECT_TRUE(vt::test::anyStartsWith(texts, line)) << c.what;
        // The failure is to be reported once per fetch. Searching backwards from position 0 can
        // match only there, which makes rfind a test for the start of the text.
        EXPECT_EQ(1, std::count_if(texts.begin(), texts.end(), [](const std::string& text) {
                      return text.rfind("Cannot fetch the changed files of", 0) == 0;
                  })) << c.what;
    }
}

TEST_F(PackageRanges, TheDirectoryIsReadOnlyFromTheRangesAskedFor)
{
    publish("game.zip", RELEASE, optionsFor("check.txt", "game"));
    // Each reason is just the beginning of the message. The second stops after "bytes " because
    // the numbers that follow depend on the package.
    const struct
    {
        const char* what;
        Behaviour behaviour;
        const char* why;
    } cases[] = {
        {"ranges ignored", Behaviour::IgnoresRanges, "Protocol error: the server answered 200 OK to a range request"},
        {"another range", Behaviour::WrongContentRange, "Protocol error: the server sent the range \"bytes "},
    };
    for (const auto& c : cases)
    {
        // The fault is in force from the start here, unlike in the test above, because the
        // directory read itself has to fail.
        vt::test::TestHttpsServer server(serverFolder.path(), c.behaviour);
        HttpUpdateSource source(server.baseAddress());
        vt::test::LogCapture log;
        // A failed read comes back as an empty optional and a log line, not as an exception, so
        // the caller can go on to fetch the package whole.
        EXPECT_FALSE(source.readPackageDirectory("game.zip", 0, nullptr).has_value()) << c.what;
        EXPECT_TRUE(vt::test::anyStartsWith(
            log.texts(), std::string("Cannot read the directory of game.zip from the server, so it is fetched whole: ") + c.why))
            << c.what;
    }
}
