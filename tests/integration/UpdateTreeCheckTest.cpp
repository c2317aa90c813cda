/*
 * Runs the packaging tool as a child process and compares its exit code and printed text with what
 * a maker is to be told about a published update tree. Before each test the fixture writes a small
 * release, makes a key pair, starts nginx on the tree and publishes into it, in that order,
 * because publishing needs both the key and the server's address. The tests then damage served
 * files, or publish for another server, and check again. They expect exit code 0 where there are
 * only notes or warnings, and 1 where an error is reported.
 */
#include "support/BuildPaths.h"
#include "support/ChildProcess.h"
#include "support/FreePort.h"
#include "support/NginxServer.h"
#include "support/TestHttpsServer.h"
#include "support/TestPackages.h"
#include "support/ZipBytes.h"
#include "vtupdater/descriptor/UpdateSequence.h"
#include "vtutil/FileTools.h"
#include "vtutil/FileUtils.h"

#include <Poco/DateTimeFormatter.h>
#include <Poco/File.h>
#include <Poco/TemporaryFile.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using vt::test::writeTree;
using vt::util::FileTools;
using vt::util::FileUtils;

namespace {

// The folders and check files named here must exist in the tree that SetUp writes beside
// release.txt: game with version.txt, music with theme.ogg.
const std::string RELEASE = "package game.zip\nfolder game\ncheck-file version.txt\ntarget-dir game\n"
                            "package music.zip\nfolder music\ncheck-file theme.ogg\n";
// The line break at the end makes a search for this text match only when nothing follows the word
// "packages"; a sampled check adds more there.
const std::string GOOD = "OK: a drive would install all 2 packages\n";

/// A release published with the maker's key into a tree that nginx serves,
/// and the maker's check of it as a drive built with that key fetches it.
class UpdateTreeCheckTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // TemporaryFile only picks a name, so the folder has to be made before anything is written
        // into it.
        Poco::File(scratch.path()).createDirectories();
        writeTree(path("release"), {{"release.txt", RELEASE},
                                    {"game/version.txt", "2.0"},
                                    {"game/bin/game.jar", std::string(30000, 'g')},
                                    {"music/theme.ogg", "la la"}});
        ASSERT_EQ(0, tool({"keygen", path("maker.key"), path("maker.pub")}).exitCode);
        publicKey = FileTools::readFile(path("maker.pub"));
        // Started before publishing, since the published API has to name the server's address.
        // nginx reads the files at each request, so a test can change the tree without restarting
        // it.
        nginx = std::make_unique<vt::test::NginxServer>(path("tree"));
        publishFor(nginx->baseAddress());
    }

    /// Publishes the release into the tree, its API naming server.
    void publishFor(const std::string& server) const
    {
        const auto published = tool({"publish", path("release/release.txt"), path("tree"), "--server", server, "--key",
                                     path("maker.key")});
        // A failure here leaves only this method. When SetUp made the call, the failure also keeps
        // the test body from running.
        ASSERT_EQ(0, published.exitCode) << published.output;
    }

    std::string path(const std::string& relative) const { return FileUtils::join(scratch.path(), relative); }
    std::string served(const std::string& name) const { return path("tree/sw/00-updates/" + name); }

    static vt::test::RunResult tool(const std::vector<std::string>& args)
    {
        // Allows two minutes instead of runToEnd's usual 30 seconds. A run that takes longer is
        // killed and gives -1000, which matches neither of the exit codes expected here, 0 and 1.
        return vt::test::runToEnd(vt::test::packageTool(), args, "", {}, 120000);
    }

    vt::test::RunResult check(const std::string& server, const std::vector<std::string>& extra = {}) const
    {
        // The key goes in as the text read from maker.pub, not as its path; the first test covers
        // the path too. The extra options go last.
        std::vector<std::string> args = {"check", server, "--public-key", publicKey};
        args.insert(args.end(), extra.begin(), extra.end());
        return tool(args);
    }

    /// Rewrites the served descriptor and signs it again, as a maker editing it by hand would.
    void editDescriptor(const std::function<std::string(const std::string&)>& edit) const
    {
        writeTree(path("tree/sw/00-updates"), {{"vtupdate.info", edit(FileTools::readFile(served("vtupdate.info")))}});
        // The signature covers the descriptor's bytes, so signing has to follow the write. With
        // the maker's own key the edited descriptor still verifies, and the check gets past the
        // signature to the edited field.
        ASSERT_EQ(0, tool({"sign", path("maker.key"), served("vtupdate.info")}).exitCode);
    }

    /// The descriptor's line of a package with one field replaced.
    static std::string replaceField(const std::string& descriptor, const std::string& package, std::size_t field,
                                    const std::string& value)
    {
        // Fields are separated by colons and counted from 1: 2 is the package's digest, 3 its
        // check file and 6 its size. The colon in the search keeps a longer name with the same
        // beginning from matching. The package must be listed and its line must end in a line
        // break, or substr throws std::out_of_range.
        const std::size_t start = descriptor.find(package + ":");
        const std::size_t end = descriptor.find('\n', start);
        return descriptor.substr(0, start) + vt::test::withField(descriptor.substr(start, end - start), field, value)
               + descriptor.substr(end);
    }

    // Declared before nginx and so destroyed after it: the server object is gone before the folder
    // it serves is deleted.
    Poco::TemporaryFile scratch;
    std::string publicKey;
    std::unique_ptr<vt::test::NginxServer> nginx;
};

}

TEST_F(UpdateTreeCheckTest, AGoodTreeOnARealServerPassesWithTheSequenceADriveSees)
{
    const Poco::UInt64 sequence = vt::updater::UpdateSequence::of(FileTools::readFile(served("vtupdate.info")));
    ASSERT_GT(sequence, 0u);
    // The sequence doubles as the signing time in seconds since 1970, in UTC: 86400 would be
    // printed as "1970-01-02 00:00:00 UTC".
    const std::string dated =
        "note: descriptor sequence " + std::to_string(sequence) + ", signed "
        + Poco::DateTimeFormatter::format(Poco::Timestamp::fromEpochTime(static_cast<std::time_t>(sequence)),
                                          "%Y-%m-%d %H:%M:%S") + " UTC\n";
    // The public key also as the file keygen wrote.
    const std::vector<std::string> keyFile = {"check", nginx->baseAddress(), "--public-key", path("maker.pub")};
    for (const auto& args : {std::vector<std::string>{"check", nginx->baseAddress(), "--public-key", publicKey},
                             std::vector<std::string>{"check", nginx->baseAddress(), "--public-key", publicKey, "--sample"},
                             keyFile})
    {
        const auto result = tool(args);
        EXPECT_EQ(0, result.exitCode) << result.output;
        // Compares the beginning of the output exactly, so the note must come first and the
        // verdict directly after it. The verdict's line break is left out because the run with
        // --sample continues that line.
        EXPECT_EQ(dated + GOOD.substr(0, GOOD.size() - 1), result.output.substr(0, dated.size() + GOOD.size() - 1));
    }
}

// Disabled while the program's requests carry the path undecoded (HttpUtils
// sends URI::getPath()): nginx answers 400 to a blank and cuts at a "#".
TEST_F(UpdateTreeCheckTest, EveryNameADriveHoldsIsPublishedAndFetched)
{
    // A blank, a "#", a "%" and a letter outside ASCII each need care in a URL. The last literal
    // is split because the "b" of "bung" is a hex digit and would otherwise be read as part of the
    // \x9C escape.
    const std::string names[] = {"my game.zip", "#1.zip", "100% music.zip", "\xC3\x9C" "bung.zip"};
    std::string release;
    // All four packages pack the same folder, so they differ in nothing but their names.
    for (const auto& name : names) release += "package " + name + "\nfolder music\ncheck-file theme.ogg\n";
    // The new release.txt replaces the one from SetUp, so game is no longer published. The added
    // map file puts the same awkward characters into the name of an entry inside the packages.
    writeTree(path("release"), {{"release.txt", release}, {"music/level #2 100%.map", "m"}});
    publishFor(nginx->baseAddress());

    for (const auto& extra : {std::vector<std::string>{}, std::vector<std::string>{"--sample"}})
    {
        const auto result = check(nginx->baseAddress(), extra);
        EXPECT_EQ(0, result.exitCode) << result.output;
        EXPECT_NE(std::string::npos, result.output.find("OK: a drive would install all 4 packages")) << result.output;
    }
}

TEST_F(UpdateTreeCheckTest, AnUnsignedTreeIsNamedForDrivesBuiltWithAKey)
{
    // Publishes without a key over the signed tree from SetUp. The 404 expected below for the .sig
    // file means that the earlier signature must not outlive this.
    const auto published = tool({"publish", path("release/release.txt"), path("tree"), "--server", nginx->baseAddress()});
    ASSERT_EQ(0, published.exitCode) << published.output;

    const auto result = tool({"check", nginx->baseAddress()});

    // No key was given to the check either, and a drive built without one can install an unsigned
    // tree, so this is a warning and not an error.
    EXPECT_EQ(0, result.exitCode) << result.output;
    EXPECT_NE(std::string::npos, result.output.find("note: the descriptor has no sequence")) << result.output;
    EXPECT_NE(std::string::npos,
              result.output.find("warning: the tree has no signature: signature missing at " + nginx->baseAddress()
                                 + "/sw/00-updates/vtupdate.info.sig (404 Not Found): drives built with a key refuse it"))
        << result.output;
    EXPECT_NE(std::string::npos, result.output.find(GOOD)) << result.output;

    // Signed, but checked without the key: the signature is there.
    publishFor(nginx->baseAddress());
    // Without a key the signature cannot be verified, so the check may only note that there is
    // one.
    const auto signedTree = tool({"check", nginx->baseAddress()});
    EXPECT_EQ(0, signedTree.exitCode) << signedTree.output;
    EXPECT_EQ(std::string::npos, signedTree.output.find("warning: the tree has no signature")) << signedTree.output;
    EXPECT_NE(std::string::npos, signedTree.output.find("note: a signature is there")) << signedTree.output;
}

TEST_F(UpdateTreeCheckTest, ATreePublishedForAnotherServerSaysSo)
{
    // An address with nothing listening on it. The API is still fetched from nginx, but the
    // descriptor is looked for in the folder that the API names, so one run gives both the warning
    // about the other server and the error.
    const std::string other = "https://127.0.0.1:" + std::to_string(vt::test::freePort());
    publishFor(other);

    const auto result = check(nginx->baseAddress());

    EXPECT_EQ(1, result.exitCode) << result.output;
    EXPECT_NE(std::string::npos,
              result.output.find("warning: the update API at " + nginx->baseAddress() + "/api names the package folder "
                                 + other + "/sw/00-updates/, on another server than " + nginx->baseAddress()))
        << result.output;
    EXPECT_NE(std::string::npos, result.output.find("error: descriptor: unreachable: " + other)) << result.output;
}

TEST_F(UpdateTreeCheckTest, AnErrorStatusIsToldAsThatStatus)
{
    // This server is given the package folder itself, not the whole tree as nginx is.
    vt::test::TestHttpsServer server(path("tree/sw/00-updates"));
    publishFor(server.baseAddress());
    const struct
    {
        std::string name;
        std::string problem;
    } cases[] = {
        {"music.zip", "error: package music.zip not served at " + server.packageBaseAddress()
                          + "music.zip: the server answers 500 Internal Server Error"},
        {"vtupdate.info", "error: descriptor not served at " + server.packageBaseAddress()
                              + "vtupdate.info: the server answers 500 Internal Server Error"},
        {"vtupdate.info.sig", "error: signature not served at " + server.packageBaseAddress()
                                  + "vtupdate.info.sig: the server answers 500 Internal Server Error"},
    };
    for (const auto& c : cases)
    {
        server.setBehaviour(vt::test::TestHttpsServer::Behaviour::ServerError, c.name);
        const auto result = check(server.baseAddress());
        EXPECT_EQ(1, result.exitCode) << result.output;
        EXPECT_NE(std::string::npos, result.output.find(c.problem)) << result.output;
        // "missing" is the word for a 404; a file that the server fails to deliver may well exist,
        // so a 500 must not be reported that way.
        EXPECT_EQ(std::string::npos, result.output.find("missing")) << result.output;
    }
}

TEST_F(UpdateTreeCheckTest, ASampleReadsEachPackagesDirectoryAsADriveDoes)
{
    // A directory larger than the end that one range request fetches.
    vt::test::FileTree levels;
    // Counting from 10000 keeps the names equally long. Each directory record takes 46 bytes plus
    // its name, so 2500 names like "levels/10000.map" alone make 2500 * 62 = 155000 bytes, more
    // than 128 KiB.
    for (int i = 0; i < 2500; ++i) levels["game/levels/" + std::to_string(10000 + i) + ".map"] = "l";
    writeTree(path("release"), levels);
    publishFor(nginx->baseAddress());
    // The other package's end defers to zip64 records, as archives past 4 GiB do.
    std::vector<vt::test::ZipEntry> entries = {{"theme.ogg", "la la"}, {"theme.ogg.MD5", vt::test::md5Of("la la")}};
    for (int i = 0; i < 2500; ++i) entries.emplace_back("sounds/" + std::to_string(10000 + i) + ".ogg", "s");
    const std::string plain = vt::test::zipBytes(entries);
    // The last argument is the size of the central directory: the archive less its 22 byte end
    // record, less all that precedes the first directory record, which starts with PK\x01\x02. An
    // archive of 1000 bytes whose directory starts at 700 gives 278.
    const std::string zip64 = vt::test::zip64Bytes(entries, entries.size(), plain.size() - 22 - plain.find("PK\x01\x02"));
    writeTree(path("tree/sw/00-updates"), {{"music.zip", zip64}});
    // The archive was exchanged after publishing, so its digest (field 2) and its size (field 6)
    // must both follow, or the check would report those instead of reading the zip64 records.
    editDescriptor([&](const std::string& d) {
        return replaceField(replaceField(d, "music.zip", 2, vt::test::md5Of(zip64)), "music.zip", 6,
                            std::to_string(zip64.size()));
    });

    const auto good = check(nginx->baseAddress(), {"--sample"});
    EXPECT_EQ(0, good.exitCode) << good.output;
    EXPECT_NE(std::string::npos, good.output.find("OK: a drive would install all 2 packages (sampled")) << good.output;

    // The directory names a path that climbs out: the first bytes are still a zip archive.
    std::string bytes = FileTools::readFile(served("game.zip"));
    const std::string entry = "bin/game.jar.MD5";
    // The name stands both before the file's data and in the directory at the end; rfind finds the
    // one in the directory.
    const std::size_t named = bytes.rfind(entry);
    ASSERT_NE(std::string::npos, named);
    // The changed name must lie more than 131072 bytes before the end, so that reading just the
    // last 128 KiB of the archive would not reveal it.
    ASSERT_GT(bytes.size() - named, 128u * 1024u);
    // Both names are 16 characters long, so every offset in the archive and the size in the
    // descriptor stay right.
    bytes.replace(named, entry.size(), "../xgame.jar.MD5");
    writeTree(path("tree/sw/00-updates"), {{"game.zip", bytes}});

    const auto spoiled = check(nginx->baseAddress(), {"--sample"});

    EXPECT_EQ(1, spoiled.exitCode) << spoiled.output;
    EXPECT_NE(std::string::npos, spoiled.output.find("error: package game.zip is refused by drives: ")) << spoiled.output;
}

TEST_F(UpdateTreeCheckTest, AServerThatIgnoresRangesIsNamedButInstalls)
{
    // A second nginx on the same tree, one that answers range requests with the whole file.
    // Publishing again makes the API name this server.
    vt::test::NginxServer wholeFiles(path("tree"), false);
    publishFor(wholeFiles.baseAddress());

    const auto result = check(wholeFiles.baseAddress());

    EXPECT_EQ(0, result.exitCode) << result.output;
    EXPECT_NE(std::string::npos, result.output.find("warning: the server ignores ranges (200 OK to a range request for "
                                                    + wholeFiles.baseAddress() + "/sw/00-updates/game.zip)"))
        << result.output;
    EXPECT_NE(std::string::npos, result.output.find(GOOD)) << result.output;
}

TEST_F(UpdateTreeCheckTest, EachProblemOfABrokenTreeIsNamed)
{
    const std::string pristine = path("pristine");
    // Keeps the tree as published, so that each case can start from it and the damage of one does
    // not reach the next.
    ASSERT_EQ(0, vt::test::runToEnd("cp", {"-a", path("tree"), pristine}).exitCode);

    struct Case
    {
        const char* what;
        // Runs in the loop below, not while the table is built, so it works on the freshly
        // restored tree.
        std::function<void()> spoil;
        std::string problem;
    };
    const Case cases[] = {
        {"a package missing", [&] { Poco::File(served("music.zip")).remove(); },
         "error: package music.zip missing at " + nginx->baseAddress() + "/sw/00-updates/music.zip (404 Not Found)"},
        {"a package with another digest",
         [&] {
             std::string bytes = FileTools::readFile(served("game.zip"));
             // Flips one bit in the middle: the size stays the same, and the digest alone gives
             // the change away.
             bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 1);
             writeTree(path("tree/sw/00-updates"), {{"game.zip", bytes}});
         },
         "error: package game.zip has another digest"},
        {"a package of another size",
         [&] { editDescriptor([](const std::string& d) { return replaceField(d, "music.zip", 6, "99"); }); },
         "where the descriptor gives 99: drives built with the key refuse it"},
        {"a package without a companion",
         [&] {
             // The archive lacks theme.ogg.MD5. Digest and size are brought into line afterwards,
             // which leaves the absent companion as the one thing wrong.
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
                 // Has the full eight fields, counting the empty fifth and seventh, so the line
                 // passes the field count and fails on "12kB" in field 6.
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
        // The old tree has to go first: cp would put the copy inside an existing folder, as
        // tree/pristine, and leave the damage where it was.
        vt::test::removeTree(path("tree"));
        ASSERT_EQ(0, vt::test::runToEnd("cp", {"-a", pristine, path("tree")}).exitCode);
        c.spoil();

        const auto result = check(nginx->baseAddress());

        EXPECT_EQ(1, result.exitCode) << result.output;
        EXPECT_NE(std::string::npos, result.output.find(c.problem)) << result.output;
        EXPECT_NE(std::string::npos, result.output.find(" drives from installing the update")) << result.output;
    }
}

TEST_F(UpdateTreeCheckTest, ASignedListOfEntriesMissingOrNotTheOneSignedIsNamed)
{
    // Both warnings end this way: without a usable list, drives fall back to fetching the whole
    // package.
    const std::string whole = ": drives built with the key fetch the package whole";
    const struct
    {
        const char* what;
        std::function<void()> spoil;
        std::string warning;
    } cases[] = {
        {"missing", [&] { Poco::File(served("music.zip.entries")).remove(); },
         "warning: the list of the entries of package music.zip is missing at " + nginx->baseAddress()
             + "/sw/00-updates/music.zip.entries (404 Not Found)" + whole},
        {"changed after signing",
         [&] { writeTree(path("tree/sw/00-updates"), {{"game.zip.entries", FileTools::readFile(served("game.zip.entries")) + "\n"}}); },
         "warning: the list of the entries of package game.zip is refused by drives: its list of entries is not the "
         "one the signed descriptor gives" + whole},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Publishing again repairs what the case before damaged. The cases touch just the list
        // files, so the descriptor's own signature still verifies.
        publishFor(nginx->baseAddress());
        c.spoil();

        const auto result = check(nginx->baseAddress());

        // Drives still install the package, whole.
        EXPECT_EQ(0, result.exitCode) << result.output;
        EXPECT_NE(std::string::npos, result.output.find(c.warning)) << result.output;
    }
    // The counter-check: on an undamaged tree the lists are not mentioned at all.
    publishFor(nginx->baseAddress());
    EXPECT_EQ(std::string::npos, check(nginx->baseAddress()).output.find("list of the entries"));
}

TEST_F(UpdateTreeCheckTest, AServerADriveCannotTrustOrReachIsNamed)
{
    // An empty folder is enough, because the TLS handshake fails before a file is asked for.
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
        // The message must be the very first output, not merely somewhere in it: with no
        // connection there is nothing to note beforehand.
        EXPECT_EQ(0u, result.output.find(c.problem)) << result.output;
    }
}
