/*
 * Runs the update engine against a scratch product folder and a server folder, then compares the
 * files on the drive, the listener's events, the log and the transfer counts with what each
 * scenario should give. The usual path is that publish puts a package on the server,
 * writeDescriptor lists its line, checkForUpdates answers 0, 1 or 2, and run fetches, unpacks and
 * moves the files in. The fixture's engine and listener are shared within a test; tests that loop
 * over cases build engines of their own, often with a fresh listener so that events start from
 * nothing. Failures are staged by swapping the engine's file operations before run, or by acting
 * from the listener while a run is under way.
 */
#include "support/EngineTest.h"
#include "support/FolderUpdater.h"
#include "support/LogCapture.h"
#include "support/MoveRefusingOperations.h"
#include "support/TestPackages.h"
#include "vtupdater/install/PackageInstall.h"
#include "vtutil/Constants.h"
#include "vtutil/FileTools.h"
#include "vtutil/FileUtils.h"
#include "vtutil/storage/PathKind.h"

#include <Poco/File.h>
#include <Poco/Format.h>
#include <Poco/String.h>
#include <Poco/StringTokenizer.h>
#include <Poco/TemporaryFile.h>
#include <Poco/UUIDGenerator.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <set>

using vt::test::FileTree;
using vt::test::FolderUpdater;
using vt::test::md5Of;
using vt::test::ZipEntry;
using vt::test::RecordingListener;
using vt::test::TestPackage;
using vt::test::writeTree;
using vt::updater::UpdateEntry;
using vt::util::FileTools;
using vt::util::FileUtils;

namespace {

/// A fresh product directory with a server folder beside it, and an engine over them.
class SoftwareUpdaterTest: public vt::test::EngineTest
{
protected:
    // The base fixture goes first because newEngine builds on the folders it prepares. The
    // listener is inherited, so it outlives updater, which is destroyed first as a member of the
    // derived class.
    void SetUp() override
    {
        EngineTest::SetUp();
        updater = newEngine(&listener);
    }

    bool exists(const std::string& relative) const { return Poco::File(inProduct(relative)).exists(); }

    /// Every file below the product directory, relative to it, apart from the
    /// program's own hidden folders.
    std::set<std::string> productFiles() const
    {
        std::set<std::string> files;
        std::vector<std::string> names;
        Poco::File(product).list(names);
        for (const auto& name : names)
        {
            // The two names are skipped at the top level alone; a folder of that name deeper down
            // would be walked by collect and its files counted.
            if (name == ".tmp" || name == ".lib") continue;
            const std::string path = inProduct(name);
            // Folders contribute their files and never themselves, so an empty folder such as
            // saves/ does not show up in the result and has to be checked separately.
            if (Poco::File(path).isDirectory()) collect(path, name + "/", files);
            else files.insert(name);
        }
        return files;
    }

    // Walks the tree depth first. The prefix carries the path from the starting folder and ends in
    // a slash: starting at lib with "lib/", the folder game is entered with "lib/game/" and its
    // readme.txt is added as "lib/game/readme.txt". With an empty prefix it lists any other
    // folder, which the backup tests use.
    static void collect(const std::string& folder, const std::string& prefix, std::set<std::string>& files)
    {
        std::vector<std::string> names;
        Poco::File(folder).list(names);
        for (const auto& name : names)
        {
            const std::string path = FileUtils::join(folder, name);
            if (Poco::File(path).isDirectory()) collect(path, prefix + name + "/", files);
            else files.insert(prefix + name);
        }
    }

    std::unique_ptr<FolderUpdater> updater;
};

// A name ending in a slash stands for an empty folder; the others are files with their content.
const FileTree GAME_V2 = {{"bin/game.jar", "game, version 2"}, {"readme.txt", "read me 2"}, {"saves/", ""}};

}

TEST_F(SoftwareUpdaterTest, AFreshInstallPutsThePackageInItsTargetDirectoryAndCleansUp)
{
    // The check file is named relative to the target directory. Nothing is ever written to
    // bin/game.jar at the product's root, so the final check can answer 0 only by looking below
    // lib/game.
    const auto package = publish("game.zip", GAME_V2, optionsFor("bin/game.jar", "lib/game"));
    writeDescriptor({package.line});

    EXPECT_EQ(1, updater->checkForUpdates());
    updater->run();

    EXPECT_EQ((std::set<std::string>{"lib/game/bin/game.jar", "lib/game/readme.txt"}), productFiles());
    EXPECT_EQ("game, version 2", productFile("lib/game/bin/game.jar"));
    EXPECT_TRUE(Poco::File(inProduct("lib/game/saves")).isDirectory());
    EXPECT_FALSE(Poco::File(packageFolder(package)).exists());
    // One transfer for the whole run; the map counts by package name.
    EXPECT_EQ(1, updater->transfers["game.zip"]);
    EXPECT_EQ(1, listener.finished);
    EXPECT_TRUE(listener.errors.empty());
    ASSERT_FALSE(listener.percents.empty());
    // Equal neighbours count as sorted, so a percentage may be repeated but must never fall.
    EXPECT_TRUE(std::is_sorted(listener.percents.begin(), listener.percents.end()));
    EXPECT_EQ(100, listener.percents.back());
    EXPECT_EQ(0, updater->checkForUpdates());
}

TEST_F(SoftwareUpdaterTest, EveryRunEndsByHidingTheHelperFiles)
{
    // An empty descriptor still makes a full run: there is nothing to install, yet the listener
    // hears the finish and the helper files are hidden.
    writeDescriptor({});
    updater->run();
    const auto calls = fatattr.waitForCalls(4);
    const std::set<std::string> expected = {
        "+h " + inProduct("Vantorel_linux.bat"),
        "+h " + inProduct("Orchidmill_linux.bat"),
        "+h " + paths.tempDir,
        "+h " + paths.libraryDir,
    };
    // The set leaves the order of the four calls open but would also swallow a repeated one, which
    // is why the number of calls is compared separately.
    EXPECT_EQ(expected, std::set<std::string>(calls.begin(), calls.end()));
    EXPECT_EQ(4u, calls.size());
    EXPECT_EQ(1, listener.finished);
}

TEST_F(SoftwareUpdaterTest, TheCheckAnswersByTheOutOfDateEntries)
{
    writeTree(product, {{"current.txt", "current"}});
    // A descriptor line has eight fields between colons: package name, package digest, check file,
    // check digest, target directory, size, a field left empty here, and "true" for a critical
    // entry. The pieces below start at the check file and stop before the last field, so each case
    // can append "true" or leave it off.
    const std::string pkg = "p.zip:" + md5Of("package");
    const std::string upToDate = ":current.txt:" + md5Of("current") + "::1::";
    const std::string outOfDate = ":current.txt:" + md5Of("newer") + "::1::";
    const std::string missingCheckFile = ":missing.txt:" + md5Of("x") + "::1::";
    // The check digest is empty here. Without a digest to compare, a missing check file does not
    // make the entry out of date.
    const std::string missingButNoDigest = ":missing.txt:::1::";
    const std::string upperCaseCheck = ":current.txt:" + Poco::toUpper(md5Of("current")) + "::1::";
    struct Case
    {
        std::string what;
        std::vector<std::string> lines;
        // 0 means nothing is out of date, 1 that an entry is but no critical one, and 2 that a
        // critical entry is. A critical entry that is up to date does not raise the answer, as the
        // case expecting 1 with a critical first line shows.
        int expected;
    };
    const Case cases[] = {
        {"no descriptor", {}, 0},
        {"everything up to date", {pkg + upToDate + "true", pkg + upToDate}, 0},
        {"a missing check file without digest", {pkg + missingButNoDigest + "true"}, 0},
        {"a non-critical entry out of date", {pkg + upToDate + "true", pkg + outOfDate}, 1},
        {"a missing check file", {pkg + missingCheckFile}, 1},
        {"an upper-case check digest is the same digest", {pkg + upperCaseCheck}, 0},
        {"a critical entry anywhere", {pkg + outOfDate, pkg + upToDate, pkg + outOfDate + "true", pkg + outOfDate}, 2},
    };
    for (const auto& c : cases)
    {
        // No lines means no descriptor at all, so the one left by an earlier case is removed
        // instead of being replaced by an empty one. The same engine answers all cases, so each
        // check must look at the descriptor afresh.
        if (c.lines.empty()) vt::test::removeTree(FileUtils::join(serverFolder.path(), vt::UPDATE_FILE_NAME));
        else writeDescriptor(c.lines);
        EXPECT_EQ(c.expected, updater->checkForUpdates()) << c.what;
    }
    // A check decides by the descriptor and the files in the product; it fetches no package, even
    // for entries it finds out of date.
    EXPECT_TRUE(updater->transfers.empty());
}

TEST_F(SoftwareUpdaterTest, NothingOutOfDateMeansNoTransfer)
{
    const auto package = publish("game.zip", GAME_V2, optionsFor("bin/game.jar", ""));
    // Just the check file is in place. readme.txt is missing from the product, but the entry still
    // counts as up to date because the check file alone decides, and so readme.txt stays missing
    // after the run.
    writeTree(product, {{"bin/game.jar", "game, version 2"}});
    writeDescriptor({package.line});

    EXPECT_EQ(0, updater->checkForUpdates());
    updater->run();
    EXPECT_TRUE(updater->transfers.empty());
    EXPECT_FALSE(exists("readme.txt"));
    EXPECT_TRUE(listener.percents.empty());
    EXPECT_EQ(1, listener.finished);
}

TEST_F(SoftwareUpdaterTest, ACompleteEarlierDownloadIsReusedWithoutTransfer)
{
    const auto package = publish("game.zip", GAME_V2, optionsFor("bin/game.jar", ""));
    writeDescriptor({package.line});
    Poco::File(packageFolder(package)).createDirectories();
    // The engine itself is asked for the path, with an entry parsed from the same line, so the
    // copy lies exactly where the run will look for an earlier download.
    Poco::File(package.file).copyTo(updater->packageFolder(UpdateEntry(package.line)).packageFile());
    recordKept(package, "game.zip");

    vt::test::LogCapture log;
    // run is called without a check before it: it works out for itself what is out of date.
    updater->run();
    EXPECT_TRUE(updater->transfers.empty());
    EXPECT_TRUE(log.has(Poco::Message::PRIO_DEBUG, "Already downloaded file game.zip"));
    EXPECT_EQ("game, version 2", productFile("bin/game.jar"));
    // Progress is tied to transferred bytes, so a run that reuses its package reports none,
    // although it installs and finishes.
    EXPECT_TRUE(listener.percents.empty());
    EXPECT_EQ(1, listener.finished);
}

/// Records the order of the changes a run makes to the drive.
class ChangeOrder: public vt::util::FileOperations
{
public:
    // Each override notes its step and then hands over to the real operation, so the run changes
    // the drive as usual while its order is recorded.
    void clearHalfMadeFolders(const std::string& folder, const std::string& name) override
    {
        changes.push_back("clear");
        FileOperations::clearHalfMadeFolders(folder, name);
    }
    void makeFolders(const std::string& path) override
    {
        changes.push_back("make");
        FileOperations::makeFolders(path);
    }
    void writeFile(const std::string& path, const std::function<void(std::ostream&)>& fill) override
    {
        changes.push_back("write");
        FileOperations::writeFile(path, fill);
    }
    void rename(const std::string& source, const std::string& destination) override
    {
        changes.push_back("rename");
        FileOperations::rename(source, destination);
    }
    std::vector<std::string> changes;
};

TEST_F(SoftwareUpdaterTest, FoldersACutLeftHalfMadeGoBeforeTheRunWritesAnything)
{
    const auto package = publish("game.zip", GAME_V2, optionsFor("bin/game.jar", ""));
    writeDescriptor({package.line});
    const std::string temp = inProduct(".tmp");
    // The first two leftovers, one beside the package's folder and one inside it, hold nothing but
    // empty folders and must go. The third has the same kind of name but contains a file, so it
    // must survive.
    writeTree(temp, {{package.md5 + ".vtmk-1-2-3-4/unpack/bin/", ""},
                     {package.md5 + "/unpack.vtmk-5-6-7-8/bin/", ""},
                     {"stale.vtmk-9-9-9-9/bytes.bin", "stale"}});
    // The test keeps its own share of the object, so the recorded order can be read once the
    // engine has used it.
    Poco::SharedPtr<ChangeOrder> order(new ChangeOrder);
    updater->setFileOperations(order);

    updater->run();
    EXPECT_EQ("game, version 2", productFile("bin/game.jar"));
    ASSERT_FALSE(order->changes.empty());
    // Clearing has to come before the first make, write or rename, or the run could take its own
    // new folders for leftovers.
    EXPECT_EQ("clear", order->changes.front());
    std::vector<std::string> left;
    Poco::File(temp).list(left);
    // A file is never taken for a cut's leftover: it stays with its folder.
    EXPECT_EQ(std::vector<std::string>{"stale.vtmk-9-9-9-9"}, left);
    EXPECT_EQ("stale", FileTools::readFile(FileUtils::join(temp, "stale.vtmk-9-9-9-9/bytes.bin")));
}

TEST_F(SoftwareUpdaterTest, DigestsInUpperCaseInstallOnceAndThenMatch)
{
    const auto package = publish("game.zip", GAME_V2, optionsFor("bin/game.jar", ""));
    std::vector<std::string> fields;
    // Without options the tokenizer keeps empty fields, so joining the parts with colons gives the
    // same line back apart from the changed case.
    Poco::StringTokenizer tokens(package.line, ":");
    fields.assign(tokens.begin(), tokens.end());
    ASSERT_EQ(8u, fields.size());
    // Field 1 is the package digest and field 3 the check digest. Both must match in either case:
    // the first lets the download pass, and the second keeps the next check from seeing the entry
    // as out of date for good.
    fields[1] = Poco::toUpper(fields[1]);
    fields[3] = Poco::toUpper(fields[3]);
    writeDescriptor({Poco::cat(std::string(":"), fields.begin(), fields.end())});

    EXPECT_EQ(1, updater->checkForUpdates());
    updater->run();
    EXPECT_EQ("game, version 2", productFile("bin/game.jar"));
    EXPECT_TRUE(listener.errors.empty());
    EXPECT_EQ(1, updater->transfers["game.zip"]);
    // Installed means up to date: nothing is fetched again on the next start.
    EXPECT_EQ(0, updater->checkForUpdates());
    updater->run();
    EXPECT_EQ(1, updater->transfers["game.zip"]);
}

TEST_F(SoftwareUpdaterTest, OnePackageForTwoTargetFoldersInstallsIntoBothInOneRun)
{
    const auto package = publish("game.zip", GAME_V2, optionsFor("bin/game.jar", "first"));
    std::string second = package.line;
    // The colons are part of the search so that just the target field matches, not the same
    // letters inside another field.
    second.replace(second.find(":first:"), 7, ":second:");
    writeDescriptor({package.line, second});
    vt::test::LogCapture log;

    EXPECT_EQ(1, updater->checkForUpdates());
    updater->run();
    // The second entry finds the package already fetched by the first.
    EXPECT_EQ(1u, log.count("Already downloaded file game.zip"));
    EXPECT_TRUE(log.has(Poco::Message::PRIO_DEBUG, "Already downloaded file game.zip"));
    EXPECT_EQ("game, version 2", productFile("first/bin/game.jar"));
    EXPECT_EQ("game, version 2", productFile("second/bin/game.jar"));
    EXPECT_TRUE(listener.errors.empty());
    EXPECT_EQ(1, updater->transfers["game.zip"]);
    ASSERT_FALSE(listener.percents.empty());
    // The progress reaches 100 even though one of the two entries transfers nothing.
    EXPECT_EQ(100, listener.percents.back());
    // The package folder serves both entries: it must last until the second has installed from it
    // and be gone when the run ends.
    EXPECT_FALSE(Poco::File(packageFolder(package)).exists());
    EXPECT_EQ(0, updater->checkForUpdates());
}

TEST_F(SoftwareUpdaterTest, APartialEarlierDownloadIsReplaced)
{
    const auto package = publish("game.zip", GAME_V2, optionsFor("bin/game.jar", ""));
    writeDescriptor({package.line});
    // The first 50 bytes lie under the right name in the right folder, so neither the name nor the
    // kept record is enough; the digest of the bytes gives the cut download away and the package
    // is fetched again.
    writeTree(paths.tempDir, {{package.md5 + "/game.zip", FileTools::readFile(package.file).substr(0, 50)}});
    recordKept(package, "game.zip");

    vt::test::LogCapture log;
    updater->run();
    EXPECT_TRUE(log.has(Poco::Message::PRIO_DEBUG, "Error: Incorrect md5 for already downloaded file"));
    EXPECT_EQ(1, updater->transfers["game.zip"]);
    EXPECT_EQ("game, version 2", productFile("bin/game.jar"));
}

TEST_F(SoftwareUpdaterTest, ADownloadWithTheWrongDigestIsDeletedAndNotInstalled)
{
    const auto package = publish("game.zip", GAME_V2, optionsFor("bin/game.jar", ""));
    struct Case
    {
        std::string what;
        std::string digest;
    };
    const Case cases[] = {{"another digest", md5Of("something else")},
                          {"another digest in upper case", Poco::toUpper(md5Of("other bytes"))}};
    for (const auto& c : cases)
    {
        std::string line = package.line;
        // The server's package stays intact and the line expects another digest. The package
        // folder is therefore looked up through the altered line, not through package.
        line.replace(line.find(package.md5), package.md5.size(), c.digest);
        writeDescriptor({line});
        // Declared before the engine, so it is still there for as long as the engine may report to
        // it.
        RecordingListener events;
        const auto engine = newEngine(&events);

        vt::test::LogCapture log;
        engine->run();
        const std::string path = engine->packageFolder(UpdateEntry(line)).packageFile();
        EXPECT_TRUE(log.has(Poco::Message::PRIO_WARNING, "Error: Incorrect md5 for downloaded file " + path)) << c.what;
        // The expected digest is logged in lower case whatever the descriptor used, so both values
        // can be compared by eye.
        EXPECT_TRUE(log.has(Poco::Message::PRIO_DEBUG,
                            "Expected = " + Poco::toLower(c.digest) + ", calculated = " + package.md5))
            << c.what;
        EXPECT_FALSE(Poco::File(path).exists()) << c.what;
        EXPECT_TRUE(productFiles().empty()) << c.what;
        // A failed digest goes to the log and not to the listener's errors; the run carries on and
        // still reports its finish.
        EXPECT_TRUE(events.errors.empty()) << c.what;
        EXPECT_EQ(1, events.finished) << c.what;
    }
}

TEST_F(SoftwareUpdaterTest, APackageMissingOnTheServerIsSkipped)
{
    const auto package = publish("game.zip", GAME_V2, optionsFor("bin/game.jar", ""));
    const auto other = publish("other.zip", {{"other.txt", "other"}}, optionsFor("other.txt", ""));
    writeDescriptor({package.line, other.line});
    // Removed after the descriptor was written, so the run meets an entry whose package cannot be
    // fetched. It must go on to other.zip, which comes later in the descriptor.
    Poco::File(package.file).remove();

    vt::test::LogCapture log;
    updater->run();
    EXPECT_TRUE(log.has(Poco::Message::PRIO_WARNING,
                        "File not downloaded " + updater->packageFolder(UpdateEntry(package.line)).packageFile() + " "));
    EXPECT_EQ("other", productFile("other.txt"));
    EXPECT_EQ(1, listener.finished);
}

TEST_F(SoftwareUpdaterTest, ABadArchiveLeavesTheProductUnchangedAndKeepsThePackage)
{
    writeTree(product, {{"a.txt", "old a"}});
    // A random name keeps a file left in /tmp by something else from being taken for one that
    // escaped from the archive.
    const std::string escape = "escaped-" + Poco::UUIDGenerator::defaultGenerator().createRandom().toString();
    struct Case
    {
        std::string what;
        std::vector<ZipEntry> entries;
        std::string message;
    };
    // A file in an archive needs a companion, named like it with .MD5 added, that holds its
    // digest. The climbing, absolute and link entries carry matching companions, so their digests
    // give no reason for the refusal and the entry itself has to be the cause.
    const Case cases[] = {
        {"a file that does not match its companion",
         {{"a.txt", "new a"}, {"a.txt.MD5", md5Of("something else")}},
         "MD5 error when unpacking the update"},
        {"a file without companion", {{"a.txt", "new a"}}, "Error when unpacking the update: "},
        {"an entry climbing out of the unpack folder",
         {{"a.txt", "new a"}, {"a.txt.MD5", md5Of("new a")}, {"../../../../" + escape, "x"}, {"../../../../" + escape + ".MD5", md5Of("x")}},
         "Error when unpacking the update: "},
        {"an absolute entry",
         {{"a.txt", "new a"}, {"a.txt.MD5", md5Of("new a")}, {"/tmp/" + escape, "x"}, {"/tmp/" + escape + ".MD5", md5Of("x")}},
         "Error when unpacking the update: "},
        {"a symbolic link",
         {{"a.txt", "new a"},
          {"a.txt.MD5", md5Of("new a")},
          vt::test::symbolicLink("link", "/etc/passwd"),
          {"link.MD5", md5Of("/etc/passwd")}},
         "Error when unpacking the update: "},
        {"not a zip archive", {}, "Error when unpacking the update: "},
    };
    for (const auto& c : cases)
    {
        // publishRaw packs the entries as given, which lets a case leave out a companion or supply
        // a wrong one.
        std::string line = publishRaw("bad.zip", c.entries, "a.txt", md5Of("new a")).line;
        if (c.entries.empty())
        {
            // An empty list stands for a server that answers with a page instead of an archive.
            // The line carries the page's own digest and its 22 bytes, so the download passes its
            // check and the failure comes at unpacking.
            writeTree(serverFolder.path(), {{"bad.zip", "<html>Not found</html>"}});
            line = Poco::format("bad.zip:%s:a.txt:%s::22::", md5Of("<html>Not found</html>"), md5Of("new a"));
        }
        writeDescriptor({line});
        RecordingListener events;
        const auto engine = newEngine(&events);

        {
            vt::test::LogCapture log;
            engine->run();
            EXPECT_TRUE(vt::test::anyStartsWith(log.texts(), c.message)) << c.what;
        }
        EXPECT_EQ((std::set<std::string>{"a.txt"}), productFiles()) << c.what;
        EXPECT_EQ("old a", productFile("a.txt")) << c.what;
        EXPECT_FALSE(Poco::File("/tmp/" + escape).exists()) << c.what;
        // The bytes matched the descriptor's digest, so the package is kept even though it cannot
        // be unpacked.
        EXPECT_TRUE(Poco::File(engine->packageFolder(UpdateEntry(line)).packageFile()).exists()) << c.what;
        EXPECT_TRUE(events.errors.empty()) << c.what;
        EXPECT_EQ(1, events.finished) << c.what;

        // The next run unpacks the kept package again without fetching it.
        const auto next = newEngine();
        next->run();
        EXPECT_TRUE(next->transfers.empty()) << c.what;
        // All cases use the name bad.zip, so the kept package is cleared away before the next one.
        vt::test::removeTree(paths.tempDir);
    }
}

TEST_F(SoftwareUpdaterTest, DescriptorFieldsThatLeaveTheProductAreIgnored)
{
    const std::string outside = "outside-" + Poco::UUIDGenerator::defaultGenerator().createRandom().toString();
    const auto package = publish("game.zip", {{"x.txt", "x"}}, optionsFor("x.txt", ""));
    std::vector<std::string> lines;
    // Three ways out of the plain layout: a target that climbs, a check file that climbs, and a
    // target given as a full path.
    for (const auto& fields : {std::make_pair(std::string("x.txt"), "../" + outside),
                               std::make_pair(std::string("../" + outside + "/x.txt"), std::string("")),
                               std::make_pair(std::string("x.txt"), product + outside)})
    {
        lines.push_back(Poco::format("game.zip:%s:%s:%s:%s:1::true", package.md5, fields.first, md5Of("x"), fields.second));
    }
    writeDescriptor(lines);

    // Each line is critical and its check file is missing, which would normally answer 2. The
    // answer 0 shows that the lines are dropped before they are judged.
    EXPECT_EQ(0, updater->checkForUpdates());
    updater->run();
    EXPECT_TRUE(updater->transfers.empty());
    EXPECT_FALSE(Poco::File(FileUtils::join(product + "..", outside)).exists());
    EXPECT_TRUE(productFiles().empty());
}

TEST_F(SoftwareUpdaterTest, AFailingPackageIsReportedAndTheOthersAreInstalled)
{
    const auto first = publish("first.zip", {{"one.txt", "1"}}, optionsFor("one.txt", "first"));
    const auto blocked = publish("blocked.zip", {{"two.txt", "2"}}, optionsFor("two.txt", "blocked"));
    const auto last = publish("last.zip", {{"three.txt", "3"}}, optionsFor("three.txt", "last"));
    // The target folder leads out of the product: its installation is refused.
    Poco::TemporaryFile outside;
    Poco::File(outside.path()).createDirectories();
    // The link's name looks like an ordinary folder in the product, so the refusal has to come
    // from where it leads, not from the text of the target field.
    ASSERT_EQ(0, ::symlink(outside.path().c_str(), inProduct("blocked").c_str()));
    writeDescriptor({first.line, blocked.line, last.line});

    vt::test::LogCapture log;
    updater->run();
    EXPECT_EQ("1", productFile("first/one.txt"));
    EXPECT_EQ("3", productFile("last/three.txt"));
    std::vector<std::string> outsideNames;
    Poco::File(outside.path()).list(outsideNames);
    EXPECT_TRUE(outsideNames.empty());
    // Exactly one error, with the value 0; the packages before and after the blocked one add none.
    EXPECT_EQ(std::vector<int>{0}, listener.errors);
    EXPECT_EQ(1, listener.finished);
    EXPECT_TRUE(vt::test::anyStartsWith(log.texts(), "Error applying update two.txt: "));
    // The refused package stays in the temporary folder, while the installed one is removed.
    EXPECT_TRUE(Poco::File(packageFolder(blocked)).exists());
    EXPECT_FALSE(Poco::File(packageFolder(first)).exists());
}

TEST_F(SoftwareUpdaterTest, AMoveThatFailsPartWayIsRestoredFromTheBackup)
{
    // The drive refuses the move of b.txt, whichever of the others were moved before it.
    FileTree old = {{"b.txt", "old b"}};
    FileTree next = {{"b.txt", "new b"}};
    // In name order the a files would be moved before b.txt and the c files after it, so restoring
    // has to cope with files already replaced and files not yet touched. In reverse order the two
    // groups swap roles.
    for (const std::string name : {"a1", "a2", "a3", "a4", "a5", "c1", "c2", "c3"})
    {
        old[name + ".txt"] = "old " + name;
        next[name + ".txt"] = "new " + name;
    }
    next["added.txt"] = "added";
    for (const std::string targetDir : {"", "lib/game"})
    {
        const std::string target = targetDir.empty() ? product : inProduct(targetDir);
        writeTree(target, old);
        const auto package = publish("game.zip", next, optionsFor("a1.txt", targetDir));
        writeDescriptor({package.line});
        RecordingListener events;
        const auto engine = newEngine(&events);
        // The engine takes ownership of the object. The path includes the target directory because
        // the refusal is tied to the full destination.
        engine->setFileOperations(new vt::test::MoveRefusingOperations(FileUtils::join(target, "b.txt")));

        vt::test::LogCapture log;
        engine->run();
        const std::string backup = FileUtils::join(packageFolder(package), "backup");
        EXPECT_TRUE(log.has(Poco::Message::PRIO_DEBUG, "Restoring backup " + backup)) << targetDir;
        for (const auto& file : old)
        {
            EXPECT_EQ(file.second, FileTools::readFile(FileUtils::join(target, file.first))) << targetDir << " " << file.first;
        }
        std::set<std::string> leftInBackup;
        // The backup folder may be gone or may remain as empty folders; what counts is that no
        // file is left in it, since each one belongs back in the product.
        if (Poco::File(backup).exists()) collect(backup, "", leftInBackup);
        EXPECT_TRUE(leftInBackup.empty()) << targetDir;
        EXPECT_TRUE(Poco::File(packageFolder(package)).exists()) << targetDir;
        // A move that was undone is not reported as an error to the listener, unlike a target that
        // is refused. The entry simply stays out of date, so the check below still answers 1.
        EXPECT_TRUE(events.errors.empty()) << targetDir;
        EXPECT_EQ(1, engine->checkForUpdates()) << targetDir;
        // Called by hand to clear up between the two rounds, and once more by gtest at the end of
        // the test, so it has to bear being called repeatedly.
        TearDown();
    }
}

TEST_F(SoftwareUpdaterTest, TheBackupHoldsTheReplacedFilesUnderTheTargetDirectory)
{
    const auto package = publish("game.zip", {{"a.txt", "new a"}, {"sub/b.txt", "new b"}, {"fresh.txt", "new"}},
                                 optionsFor("a.txt", ""));
    for (const std::string targetDir : {"", "lib/game"})
    {
        const std::string target = targetDir.empty() ? product : inProduct(targetDir);
        writeTree(target, {{"a.txt", "old a"}, {"sub/b.txt", "old b"}, {"untouched.txt", "u"}});
        const std::string backup = FileUtils::join(packageFolder(package), "backup");
        // The record is filled in by hand so that the backup can be made without a download or an
        // unpacked package.
        vt::updater::InstallRecord record;
        record.packageName = "game.zip";
        record.packageMd5 = package.md5;
        record.targetDir = targetDir;
        // The last value is true for the two files that already stand in the target and false for
        // the fresh one, which has no old version to save.
        record.files = {{"a.txt", {}, true}, {"sub/b.txt", {}, true}, {"fresh.txt", {}, false}};
        vt::util::FileOperations files;
        vt::updater::PackageInstall install(paths, files, record);
        // The folders come first: sub/b.txt needs its parent folder in the backup before it can be
        // put there.
        install.makeBackupFolders();
        const std::atomic<bool> never(false);
        install.createBackup(never);

        std::set<std::string> saved;
        collect(backup, "", saved);
        // The backup mirrors the product from its root, not from the target. For lib/game the old
        // file is saved as lib/game/sub/b.txt, for an empty target as sub/b.txt; untouched.txt is
        // saved in neither case.
        const std::string prefix = targetDir.empty() ? "" : targetDir + "/";
        EXPECT_EQ((std::set<std::string>{prefix + "a.txt", prefix + "sub/b.txt"}), saved) << targetDir;
        EXPECT_EQ("old b", FileTools::readFile(FileUtils::join(backup, prefix + "sub/b.txt")));
        TearDown();
    }
}

TEST_F(SoftwareUpdaterTest, ACancelDuringTheDownloadInstallsNothing)
{
    const auto package = publish("game.zip", {{"big.bin", std::string(20000, 'x')}, {"a.txt", "a"}},
                                 optionsFor("a.txt", ""));
    const auto other = publish("other.zip", {{"other.txt", "other"}}, optionsFor("other.txt", ""));
    writeDescriptor({package.line, other.line});
    // The cancel comes from inside the first progress report, while run is still working on the
    // download.
    listener.whenProgress = [this](int) { updater->cancel(); };

    updater->run();
    // A single report shows that the transfer stops right there. A cancelled run reports neither a
    // finish nor an error and does not start the next package, but it still hides the helper
    // files.
    EXPECT_EQ(1u, listener.percents.size());
    EXPECT_EQ(0, listener.finished);
    EXPECT_TRUE(listener.errors.empty());
    EXPECT_TRUE(productFiles().empty());
    EXPECT_EQ(0, updater->transfers["other.zip"]);
    EXPECT_EQ(4u, fatattr.waitForCalls(4).size());
}

TEST_F(SoftwareUpdaterTest, ACancelBeforeTheRunStillHidesTheHelperFiles)
{
    const auto package = publish("game.zip", GAME_V2, optionsFor("bin/game.jar", ""));
    writeDescriptor({package.line});
    // A cancel given before run is not forgotten when run starts. It does not change the check,
    // which still answers 1.
    updater->cancel();
    EXPECT_EQ(1, updater->checkForUpdates());
    updater->run();
    EXPECT_TRUE(updater->transfers.empty());
    EXPECT_EQ(0, listener.finished);
    EXPECT_TRUE(productFiles().empty());
    EXPECT_EQ(4u, fatattr.waitForCalls(4).size());
}

TEST_F(SoftwareUpdaterTest, ProgressCountsTheBytesOfTheWholeRun)
{
    const auto first = publish("first.zip", {{"one.bin", std::string(9000, '1')}}, optionsFor("one.bin", ""));
    const auto second = publish("second.zip", {{"two.bin", std::string(5000, '2')}}, optionsFor("two.bin", ""));
    writeDescriptor({first.line, second.line});
    const auto firstSize = Poco::File(first.file).getSize();
    // The archives' own sizes are counted, not the 9000 and 5000 bytes packed inside them.
    const auto total = firstSize + Poco::File(second.file).getSize();

    vt::test::LogCapture log;
    updater->run();
    ASSERT_FALSE(listener.percents.empty());
    EXPECT_EQ(100, listener.percents.back());
    EXPECT_TRUE(std::is_sorted(listener.percents.begin(), listener.percents.end()));
    // The cast cuts off the fraction. Archives of 600 and 300 bytes would give 600 / 900 * 100 =
    // 66.67, so 66 must be among the reports; progress counted per package would show 100 at this
    // point and then start again.
    const int afterFirst = static_cast<int>(static_cast<double>(firstSize) / static_cast<double>(total) * 100.0);
    EXPECT_NE(listener.percents.end(), std::find(listener.percents.begin(), listener.percents.end(), afterFirst));
    EXPECT_TRUE(log.has(Poco::Message::PRIO_TRACE,
                        Poco::format("bytesDownloaded = %s; 100%% of %s", std::to_string(total), std::to_string(total))));
}

TEST_F(SoftwareUpdaterTest, ProgressIsZeroWhenTheSizesAreZero)
{
    auto package = publish("game.zip", GAME_V2, optionsFor("bin/game.jar", ""));
    // The colons make sure that the size field is found and not the same digits within a digest.
    const std::string size = ":" + std::to_string(Poco::File(package.file).getSize()) + ":";
    package.line.replace(package.line.find(size), size.size(), ":0:");
    writeDescriptor({package.line});
    updater->run();
    ASSERT_FALSE(listener.percents.empty());
    // A total of zero must not be divided by: the listener still gets its reports, each of them 0,
    // and the package is installed as usual.
    EXPECT_TRUE(std::all_of(listener.percents.begin(), listener.percents.end(), [](int p) { return p == 0; }));
    EXPECT_EQ("game, version 2", productFile("bin/game.jar"));
}

TEST_F(SoftwareUpdaterTest, ABundlePackageRemovesFilesOfOlderBundleVersions)
{
    const std::vector<std::string> obsolete = {
        "Vantorel.app/Contents/Resources/Java/vtbootstrap.jar", "Vantorel.app/Contents/Resources/Java/bootstrap.jar",
        "Vantorel.app/Contents/MacOS/JavaAppLauncher", "Vantorel.app/Contents/MacOS/JavaApplicationStub"};
    struct Case
    {
        std::string packageName;
        bool cleaned;
    };
    // The two names differ in the case of one letter, so the cleanup must compare the package name
    // exactly. The contents and the target are the same both times.
    for (const Case& c : {Case{"vantorel.app.zip", false}, Case{"Vantorel.app.zip", true}})
    {
        FileTree old;
        // None of these files is in the new package, so the installation alone would leave them;
        // if they vanish, the cleanup removed them.
        for (const auto& file : obsolete) old[file] = "old";
        writeTree(product, old);
        const auto package = publish(c.packageName, {{"Contents/Info.plist", "plist"}}, optionsFor("Contents/Info.plist", "Vantorel.app"));
        writeDescriptor({package.line});
        const auto engine = newEngine();
        engine->run();

        EXPECT_EQ("plist", productFile("Vantorel.app/Contents/Info.plist")) << c.packageName;
        for (const auto& file : obsolete) EXPECT_EQ(!c.cleaned, exists(file)) << c.packageName << " " << file;
        TearDown();
    }
}

TEST_F(SoftwareUpdaterTest, NoPackageIsMovedInOnceTheProductIsClosedForTheLaunch)
{
    const auto package = publish("game.zip", GAME_V2, optionsFor("bin/game.jar", "lib/game"));
    writeDescriptor({package.line});
    // The launch comes while the package is still downloading.
    listener.whenProgress = [this](int percent) {
        // At 100 percent all bytes have arrived but nothing has been moved into the product yet,
        // which is the last moment at which the launch can still keep the package out.
        if (percent == 100) updater->closeProductForLaunch();
    };
    ASSERT_EQ(1, updater->checkForUpdates());
    updater->run();

    EXPECT_TRUE(productFiles().empty()) << "files were moved into a product that runs";
    // The closed product is reported as one error, so the listener learns that the update was not
    // applied.
    EXPECT_EQ(std::vector<int>{0}, listener.errors);
}

namespace {

/// Changes the drive as the program does, refusing links when told to (as
/// FAT and exFAT do), and notes whether the old program stands in its place
/// when the new one moves in.
class ProgramMoveWatch: public vt::util::FileOperations
{
public:
    // The counter and the flag belong to the test and are held by reference, so they can be read
    // after the run although the engine owns this object. They must outlive it.
    ProgramMoveWatch(bool links, int& movesIn, bool& oldProgramInPlace):
        links(links), movesIn(movesIn), oldProgramInPlace(oldProgramInPlace)
    {
    }

    bool linkIfSupported(const std::string& source, const std::string& destination) override
    {
        // When links are refused, no link is tried at all and the caller sees the same answer as
        // on a drive without them.
        return links && FileOperations::linkIfSupported(source, destination);
    }

    void rename(const std::string& source, const std::string& destination) override
    {
        // Moves of the old program into or out of a backup may pass through here too; a source
        // below /unpack/ singles out the new program moving in.
        if (source.find("/unpack/") != std::string::npos && Poco::endsWith(destination, std::string("/vtbootstrap")))
        {
            ++movesIn;
            // Asked before the real rename, because afterwards the new program stands there in
            // either case.
            oldProgramInPlace = vt::util::PathKind::present(destination);
        }
        FileOperations::rename(source, destination);
    }

private:
    const bool links;
    int& movesIn;
    bool& oldProgramInPlace;
};

}

TEST_F(SoftwareUpdaterTest, TheRunningProgramKeepsItsPlaceUntilTheNewOneTakesItWhereTheDriveKeepsLinks)
{
    // The product's program is this test itself, by a second name.
    char self[4096] = {};
    // readlink does not end its result with a zero. Reading one byte less than the zeroed buffer
    // holds keeps the last zero as the terminator.
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    const auto package = publish("vtbootstrap.zip", {{"vtbootstrap", "the new program"}}, optionsFor("vtbootstrap", ""));
    for (const bool links : {true, false})
    {
        // A hard link makes the product's program the very file this process runs from. Such links
        // cannot cross file systems, so the test is skipped where the two folders lie on different
        // ones.
        if (::link(self, inProduct("vtbootstrap").c_str()) != 0)
        {
            GTEST_SKIP() << "the build and the temporary folder are on two file systems";
        }
        writeDescriptor({package.line});
        int movesIn = 0;
        bool oldProgramInPlace = false;
        const auto engine = newEngine(&listener);
        engine->setFileOperations(new ProgramMoveWatch(links, movesIn, oldProgramInPlace));

        engine->run();

        EXPECT_EQ(1, movesIn) << links;
        // With links the old program can be saved under a second name and keep its place until the
        // rename replaces it. Without them it has to be moved aside first, so its place is empty
        // for a moment.
        EXPECT_EQ(links, oldProgramInPlace);
        EXPECT_EQ("the new program", productFile("vtbootstrap")) << links;
        // Replacing the product's name must leave the test's own program alone, since the two
        // names share one file.
        EXPECT_TRUE(Poco::File(self).exists());
        TearDown();
    }
}
