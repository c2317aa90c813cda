// An update that fetches only the changed files of a package by ranges and
// installs them, leaving the others as they are; and the whole package when
// that cannot be done. A program built with a key does so only as the
// package's signed list of entries binds the parts.

#include "vtpackage/DescriptorSigning.h"
#include "vtpackage/SigningKey.h"
#include "vtupdater/SoftwareUpdater.h"
#include "vtupdater/descriptor/PackageEntryList.h"
#include "vtupdater/descriptor/PackageSha256.h"
#include "vtupdater/download/HttpUpdateSource.h"
#include "vtupdater/install/InstalledFiles.h"

#include "support/EngineTest.h"
#include "support/LogCapture.h"
#include "support/TestHttpsServer.h"
#include "support/TestPackages.h"
#include "vtutil/Constants.h"
#include "vtutil/FileTools.h"
#include "vtutil/FileUtils.h"

#include <Poco/DigestEngine.h>
#include <Poco/File.h>
#include <Poco/FileStream.h>
#include <Poco/MD5Engine.h>
#include <gtest/gtest.h>

#include <zlib.h>

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using Behaviour = vt::test::TestHttpsServer::Behaviour;
using vt::test::anyStartsWith;
using vt::test::FileTree;
using vt::updater::HttpUpdateSource;
using vt::package::DescriptorSigning;
using vt::updater::InstalledFiles;
using vt::updater::PackageEntryList;
using vt::updater::PackageSha256;
using vt::updater::SoftwareUpdater;
using vt::util::FileUtils;

const std::string PACKAGE_PATH = "/sw/00-updates/game.zip";
const std::string LIST_PATH = PACKAGE_PATH + PackageEntryList::FILE_SUFFIX;

const FileTree FIRST = {{"check.txt", "check 1"},
                        {"bulk.bin", vt::test::noise(60000, 1)},
                        {"a.txt", "a 1"},
                        {"sub/b.txt", "b 1"},
                        {"lone/c.txt", "c 1"}};

ino_t inodeOf(const std::string& path)
{
    struct stat about{};
    return ::stat(path.c_str(), &about) == 0 ? about.st_ino : 0;
}

FileTree with(FileTree tree, const FileTree& changes, const std::set<std::string>& dropped = {})
{
    for (const auto& [name, content] : changes) tree[name] = content;
    for (const auto& name : dropped) tree.erase(name);
    return tree;
}

std::string md5Hex(const std::string& text)
{
    Poco::MD5Engine engine;
    engine.update(text);
    return Poco::DigestEngine::digestToHex(engine.digest());
}

std::string littleEndian(Poco::UInt32 value)
{
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
    return bytes;
}

/// Replaces each of the expected number of occurrences of from in bytes by to (as long).
void replaceAll(std::string& bytes, const std::string& from, const std::string& to, std::size_t expected)
{
    ASSERT_EQ(from.size(), to.size());
    std::size_t found = 0;
    for (std::size_t at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + to.size()), ++found)
    {
        bytes.replace(at, from.size(), to);
    }
    ASSERT_EQ(expected, found) << from;
}

Poco::UInt32 crcOf(const std::string& text)
{
    return static_cast<Poco::UInt32>(
        ::crc32(0, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
}

/// The offset of the name in the local header of the entry called name.
std::size_t localHeaderName(const std::string& zip, const std::string& name)
{
    const std::string signature("PK\x03\x04", 4);
    for (std::size_t at = zip.find(signature); at != std::string::npos; at = zip.find(signature, at + 1))
    {
        const std::size_t length = static_cast<unsigned char>(zip[at + 26]) | static_cast<unsigned char>(zip[at + 27]) << 8;
        if (length == name.size() && zip.compare(at + 30, length, name) == 0) return at + 30;
    }
    return std::string::npos;
}

class ChangedFilesUpdate : public vt::test::EngineTest
{
protected:
    /// One start: the check, and the run when it answers that something is due.
    int start(const std::string& server)
    {
        std::unique_ptr<SoftwareUpdater> updater(new SoftwareUpdater(
            paths, new HttpUpdateSource(server, vt::util::RequestLimit::DEFAULT_BUDGET_MS, programKey)));
        updater->setUpdateFile(vt::UPDATE_FILE_NAME);
        updater->setListener(&listener);
        const int due = updater->checkForUpdates();
        if (due != 0) updater->run();
        return due;
    }

    /// Serves the descriptor of these lines as vtpackage sign makes it, with
    /// the lists of entries, after doctor had its way with what was signed;
    /// the signature is made afresh over the descriptor doctor leaves.
    void serveSigned(const std::vector<std::string>& lines,
                     const std::function<void(DescriptorSigning::Signed&)>& doctor = nullptr)
    {
        std::string descriptor;
        for (const auto& line : lines) descriptor += line + "\n";
        auto release = DescriptorSigning::sign(makerKey, descriptor, serverFolder.path());
        if (doctor) doctor(release);
        release.signatureFile = makerKey.sign(release.descriptor) + "\n";
        DescriptorSigning::writeSigned(release, FileUtils::join(serverFolder.path(), vt::UPDATE_FILE_NAME),
                                       serverFolder.path());
    }

    /// The first release installed whole, with its list.
    void installFirst(vt::test::TestHttpsServer& server)
    {
        const auto first = publish("game.zip", FIRST, optionsFor("check.txt", "game"));
        if (programKey.empty()) writeDescriptor({first.line});
        else serveSigned({first.line});
        ASSERT_EQ(1, start(server.baseAddress()));
        ASSERT_EQ("check 1", productFile("game/check.txt"));
        ASSERT_TRUE(Poco::File(inProduct(InstalledFiles::relativePath("game.zip"))).exists());
    }

    /// Every file of release is in the target folder as it gives it, and the list names exactly them.
    void expectInstalled(const FileTree& release, const std::string& what)
    {
        for (const auto& [name, content] : release) EXPECT_EQ(content, productFile("game/" + name)) << what << ": " << name;
        const auto list = InstalledFiles::read(inProduct(InstalledFiles::relativePath("game.zip")), "game.zip");
        ASSERT_TRUE(list.has_value()) << what;
        std::set<std::string> listed;
        for (const auto& file : list->files) listed.insert(file.name);
        std::set<std::string> expected;
        for (const auto& item : release) expected.insert(item.first);
        EXPECT_EQ(expected, listed) << what;
    }

    /// Whether a start after requestsBefore requests fetched the package whole.
    static bool fetchedWhole(const vt::test::TestHttpsServer& server, std::size_t requestsBefore)
    {
        const auto requests = server.requestsFor(PACKAGE_PATH);
        for (std::size_t i = requestsBefore; i < requests.size(); ++i)
        {
            if (requests[i].range.empty()) return true;
        }
        return false;
    }

    const vt::package::SigningKey makerKey = vt::package::SigningKey::generate();
    /// The key the program is built with; none by default.
    std::string programKey;
};

/// The same with the program built with the maker's key.
class KeyedChangedFilesUpdate : public ChangedFilesUpdate
{
protected:
    void SetUp() override
    {
        ChangedFilesUpdate::SetUp();
        programKey = makerKey.publicKey();
    }
};

const FileTree SECOND = with(FIRST, {{"check.txt", "check 2"}, {"a.txt", "a 2"}});

std::string joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
}

/// The list with the entry of that name changed by change.
std::string withEntry(const std::string& list, const std::string& name,
                      const std::function<void(PackageEntryList::Entry&)>& change)
{
    std::vector<PackageEntryList::Entry> entries = PackageEntryList::parse(list).entries();
    for (auto& entry : entries)
    {
        if (entry.name == name) change(entry);
    }
    return PackageEntryList(entries).text();
}

/// The same for its SHA-256.
std::string withEntrySha256(const std::string& list, const std::string& name, const std::string& sha256)
{
    return withEntry(list, name, [&sha256](PackageEntryList::Entry& entry) { entry.sha256 = sha256; });
}

/// The descriptor release signs, with its list's line made anew for the list it holds.
void bindList(DescriptorSigning::Signed& release, const std::string& name)
{
    release.descriptor = PackageEntryList::withLines(release.descriptor,
                                                     {{name, PackageEntryList::sha256Of(release.entryLists[name])}});
}

}

TEST_F(ChangedFilesUpdate, OnlyTheChangedFilesAreFetchedAndTheOthersStayAsTheyAre)
{
    const struct
    {
        const char* what;
        FileTree release;
        FileTree playersChanges;     ///< made on the drive before the update
        std::vector<std::string> gone;   ///< paths below the target folder that the update removes
    } cases[] = {
        {"one file changed", with(FIRST, {{"check.txt", "check 2"}, {"a.txt", "a 2"}}), {}, {}},
        {"a file added", with(FIRST, {{"check.txt", "check 2"}, {"new/d.txt", "d 2"}}), {}, {}},
        {"a file dropped", with(FIRST, {{"check.txt", "check 2"}}, {"sub/b.txt"}), {}, {"sub/b.txt"}},
        {"a folder emptied", with(FIRST, {{"check.txt", "check 2"}}, {"lone/c.txt"}), {}, {"lone"}},
        {"a file the player changed", with(FIRST, {{"check.txt", "check 2"}}), {{"sub/b.txt", "b of the player"}}, {}},
    };
    for (const auto& c : cases)
    {
        vt::test::TestHttpsServer server(serverFolder.path());
        installFirst(server);
        vt::test::writeTree(inProduct("game"), c.playersChanges);
        const auto release = publish("game.zip", c.release, optionsFor("check.txt", "game"));
        writeDescriptor({release.line});
        const std::size_t requestsBefore = server.requestsFor(PACKAGE_PATH).size();
        const ino_t bulkInode = inodeOf(inProduct("game/bulk.bin"));

        vt::test::LogCapture log;
        EXPECT_EQ(1, start(server.baseAddress())) << c.what;
        EXPECT_TRUE(anyStartsWith(log.texts(), "Downloading the changed files of game.zip")) << c.what;
        EXPECT_FALSE(fetchedWhole(server, requestsBefore)) << c.what;
        expectInstalled(c.release, c.what);
        // The unchanged file was never replaced.
        EXPECT_EQ(bulkInode, inodeOf(inProduct("game/bulk.bin"))) << c.what;
        for (const auto& path : c.gone) EXPECT_FALSE(Poco::File(inProduct("game/" + path)).exists()) << c.what;
        EXPECT_FALSE(Poco::File(packageFolder(release)).exists()) << c.what;
        EXPECT_EQ(100, listener.lastPercent()) << c.what;
        EXPECT_TRUE(listener.errors.empty()) << c.what;
        TearDown();
        SetUp();
    }
}

TEST_F(ChangedFilesUpdate, TheWholePackageWhenTheChangedFilesCannotBeFetchedOrAreMostOfIt)
{
    const struct
    {
        const char* what;
        FileTree release;
        Behaviour behaviour;
        bool damageList;
        const char* line;
    } cases[] = {
        {"ranges ignored", with(FIRST, {{"check.txt", "check 2"}}), Behaviour::IgnoresRanges, false,
         "Cannot read the directory of game.zip from the server, so it is fetched whole"},
        {"a damaged list", with(FIRST, {{"check.txt", "check 2"}}), Behaviour::Normal, true,
         "Fetching game.zip whole: the drive's list of the files it installed is damaged"},
        {"too much changed", with(FIRST, {{"check.txt", "check 2"}, {"bulk.bin", vt::test::noise(60000, 2)}}), Behaviour::Normal,
         false, "Fetching game.zip whole: its changed files are more than half of it"},
    };
    for (const auto& c : cases)
    {
        vt::test::TestHttpsServer server(serverFolder.path());
        installFirst(server);
        if (c.damageList)
        {
            Poco::FileOutputStream out(inProduct(InstalledFiles::relativePath("game.zip")), std::ios::app);
            out << "file 0 0 00000000000000000000000000000000 stray\n";
        }
        const auto release = publish("game.zip", c.release, optionsFor("check.txt", "game"));
        writeDescriptor({release.line});
        server.setBehaviour(c.behaviour, "game.zip");
        const std::size_t requestsBefore = server.requestsFor(PACKAGE_PATH).size();

        vt::test::LogCapture log;
        EXPECT_EQ(1, start(server.baseAddress())) << c.what;
        EXPECT_TRUE(anyStartsWith(log.texts(), c.line)) << c.what;
        EXPECT_FALSE(anyStartsWith(log.texts(), "Downloading the changed files of")) << c.what;
        EXPECT_TRUE(fetchedWhole(server, requestsBefore)) << c.what;
        for (const auto& [name, content] : c.release) EXPECT_EQ(content, productFile("game/" + name)) << c.what;
        EXPECT_TRUE(listener.errors.empty()) << c.what;
        TearDown();
        SetUp();
    }
}

TEST_F(ChangedFilesUpdate, ChangedFilesThatDisagreeWithTheDirectoryOrACompanionEndInTheWholePackage)
{
    const std::string newA = "the second a";
    const FileTree release = with(FIRST, {{"check.txt", "check 2"}, {"a.txt", newA}});
    const struct
    {
        const char* what;
        /// Turns the package's bytes into those the server sends for ranges.
        std::function<void(std::string&)> spoil;
    } cases[] = {
        // The directory gives the CRC-32 of the content the whole package holds.
        {"an entry whose bytes are not of its CRC-32", [&](std::string& zip) { replaceAll(zip, newA, "the second b", 1); }},
        {"a local header of another name",
         [](std::string& zip) {
             const std::size_t name = localHeaderName(zip, "a.txt");
             ASSERT_NE(std::string::npos, name);
             zip[name + 4] = 'u';
         }},
        // Headers and directory agree with the companion; the digest it holds is not the file's.
        {"a companion of another digest",
         [&](std::string& zip) {
             const std::string other = md5Hex("not the second a");
             replaceAll(zip, littleEndian(crcOf(md5Hex(newA))), littleEndian(crcOf(other)), 2);
             replaceAll(zip, md5Hex(newA), other, 1);
         }},
    };
    for (const auto& c : cases)
    {
        vt::test::TestHttpsServer server(serverFolder.path());
        installFirst(server);
        const auto published = publish("game.zip", release, optionsFor("check.txt", "game"));
        writeDescriptor({published.line});
        std::string ranged = vt::util::FileTools::readFile(published.file);
        c.spoil(ranged);
        ASSERT_EQ(Poco::File(published.file).getSize(), ranged.size()) << c.what;
        vt::test::writeTree(serverFolder.path(), {{"game.zip" + std::string(vt::test::TestHttpsServer::OTHER_COPY_SUFFIX), ranged}});
        server.setBehaviour(Behaviour::RangesOfOtherCopy, "game.zip");
        const std::size_t requestsBefore = server.requestsFor(PACKAGE_PATH).size();

        vt::test::LogCapture log;
        EXPECT_EQ(1, start(server.baseAddress())) << c.what;
        const auto texts = log.texts();
        const std::string why = "The changed files of game.zip are not what its directory says, so it is fetched whole: ";
        EXPECT_EQ(1, std::count_if(texts.begin(), texts.end(), [&](const std::string& text) {
                      return text.compare(0, why.size(), why) == 0 && text.size() > why.size();
                  })) << c.what;
        EXPECT_TRUE(anyStartsWith(texts, "Downloading the changed files of game.zip")) << c.what;
        EXPECT_TRUE(fetchedWhole(server, requestsBefore)) << c.what;
        expectInstalled(release, c.what);
        // Nothing of the parts stays: not in the product, not in the temporary folder.
        EXPECT_FALSE(Poco::File(packageFolder(published)).exists()) << c.what;
        EXPECT_TRUE(tempContent().empty()) << c.what;
        EXPECT_TRUE(listener.errors.empty()) << c.what;
        TearDown();
        SetUp();
    }
}

TEST_F(KeyedChangedFilesUpdate, OnlyTheChangedEntriesAreFetchedAsTheSignedListBindsThem)
{
    vt::test::TestHttpsServer server(serverFolder.path());
    installFirst(server);
    const auto release = publish("game.zip", SECOND, optionsFor("check.txt", "game"));
    serveSigned({release.line});
    const std::size_t requestsBefore = server.requestsFor(PACKAGE_PATH).size();
    const ino_t bulkInode = inodeOf(inProduct("game/bulk.bin"));

    vt::test::LogCapture log;
    EXPECT_EQ(1, start(server.baseAddress()));
    EXPECT_TRUE(anyStartsWith(log.texts(), "Downloading the changed files of game.zip")) << joined(log.texts());
    EXPECT_FALSE(fetchedWhole(server, requestsBefore));
    EXPECT_EQ(1u, server.requestsFor(LIST_PATH).size());
    expectInstalled(SECOND, "keyed");
    EXPECT_EQ(bulkInode, inodeOf(inProduct("game/bulk.bin")));
    EXPECT_EQ(100, listener.lastPercent());
    EXPECT_TRUE(listener.errors.empty());
}

TEST_F(KeyedChangedFilesUpdate, TheWholePackageOrNothingUnlessTheSignedListBindsEveryPart)
{
    const std::string name = "game.zip";
    const struct
    {
        const char* what;
        std::function<void(DescriptorSigning::Signed&)> doctor;
        /// What the server then holds besides.
        std::function<void()> serverChange;
        const char* line;
        bool installed;   ///< the release arrives whole, or nothing of it
    } cases[] = {
        {"no line for the list",
         [&](DescriptorSigning::Signed& release) { release.descriptor = PackageEntryList::withLines(release.descriptor, {}); },
         nullptr, "Fetching game.zip whole: the signed descriptor gives no list of its entries", true},
        {"no list on the server", nullptr,
         [this] { Poco::File(FileUtils::join(serverFolder.path(), "game.zip.entries")).remove(); },
         "Cannot read the list of the entries of game.zip from the server, so it is fetched whole", true},
        {"a list changed after signing",
         [&](DescriptorSigning::Signed& release) {
             release.entryLists[name] = withEntrySha256(release.entryLists[name], "bulk.bin", std::string(64, '0'));
         },
         nullptr, "Fetching game.zip whole: its list of entries is not the one the signed descriptor gives", true},
        // The drive's file is as its list recorded, but not what the new version signs for it.
        {"a kept file the signed list gives another MD5",
         [&](DescriptorSigning::Signed& release) {
             release.entryLists[name] = withEntry(release.entryLists[name], "bulk.bin", [](PackageEntryList::Entry& entry) {
                 entry.md5 = std::string(32, '0');
             });
             bindList(release, name);
         },
         nullptr, "Fetching game.zip whole: its changed files are more than half of it", true},
        // Bytes, directory and companion changed on the server: the package's own digests refuse it too.
        {"a tampered entry", nullptr,
         [this] { publish("game.zip", with(SECOND, {{"a.txt", "a X"}}), optionsFor("check.txt", "game")); },
         "Fetching game.zip whole: its directory disagrees with its signed list at a.txt", false},
        // As an MD5 collision would serve it: size, CRC-32 and MD5 as listed,
        // another SHA-256; the whole package is refused by its own.
        {"an entry with another SHA-256",
         [&](DescriptorSigning::Signed& release) {
             release.entryLists[name] = withEntrySha256(release.entryLists[name], "a.txt", std::string(64, '0'));
             release.descriptor = PackageSha256::withLines(release.descriptor, {{name, std::string(64, '1')}});
             bindList(release, name);
         },
         nullptr, "Fetching game.zip whole: the SHA-256 of its entry a.txt is not the one its signed list gives", false},
    };
    for (const auto& c : cases)
    {
        vt::test::TestHttpsServer server(serverFolder.path());
        installFirst(server);
        const auto release = publish("game.zip", SECOND, optionsFor("check.txt", "game"));
        serveSigned({release.line}, c.doctor);
        if (c.serverChange) c.serverChange();
        const std::size_t requestsBefore = server.requestsFor(PACKAGE_PATH).size();

        vt::test::LogCapture log;
        EXPECT_EQ(1, start(server.baseAddress())) << c.what;
        EXPECT_TRUE(anyStartsWith(log.texts(), c.line)) << c.what << "\n" << joined(log.texts());
        EXPECT_TRUE(fetchedWhole(server, requestsBefore)) << c.what;
        expectInstalled(c.installed ? SECOND : FIRST, c.what);
        // A part refused leaves nothing behind to be installed later.
        EXPECT_FALSE(Poco::File(packageFolder(release)).exists()) << c.what;
        TearDown();
        SetUp();
    }
}
