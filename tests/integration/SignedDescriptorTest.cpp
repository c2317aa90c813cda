/*
 * End-to-end tests of how signed update descriptors are accepted or refused. A local HTTPS server
 * hands out a descriptor, its signature and a package, and a real updater works on a product
 * folder that starts at version 1. Tests prepare the served files, start a log capture, then let
 * the updater check and run. They judge the outcome by the installed jar, the server's counters,
 * the log lines and the stored sequence. Serving must come before the check, and the capture
 * before the run whose lines are counted.
 */
#include "vtupdater/SoftwareUpdater.h"
#include "vtupdater/download/HttpUpdateSource.h"

#include "support/EngineTest.h"
#include "support/FreeSpaceWatch.h"
#include "support/LogCapture.h"
#include "support/SmallDrive.h"
#include "support/TestHttpsServer.h"
#include "support/TestPackages.h"
#include "vtpackage/SigningKey.h"
#include "vtupdater/descriptor/PackageSha256.h"
#include "vtupdater/descriptor/UpdateSequence.h"
#include "vtutil/Constants.h"
#include "vtutil/FileTools.h"
#include "vtutil/FileUtils.h"

#include <Poco/File.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

namespace {

using vt::test::countStartingWith;
using vt::test::TestPackage;
using vt::updater::HttpUpdateSource;
using vt::updater::SoftwareUpdater;
using vt::updater::PackageSha256;
using vt::updater::UpdateSequence;
using vt::util::FileTools;
using vt::package::SigningKey;

const std::string DESCRIPTOR_PATH = "/sw/00-updates/vtupdate.info";
const std::string SIGNATURE_PATH = DESCRIPTOR_PATH + ".sig";
const std::string PACKAGE_PATH = "/sw/00-updates/game.zip";
// Tests match this as a prefix of the log line, with the reason following directly after it, so
// its trailing space matters.
const std::string REFUSAL = "Update descriptor not used: ";

/// A product holding version 1 of a package whose version 2 is on a live
/// HTTPS update server, with a descriptor signed by the maker's key.
class SignedDescriptor : public vt::test::EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        vt::test::writeTree(product, {{"game/game.jar", "jar v1"}});
        server.reset(new vt::test::TestHttpsServer(serverFolder.path()));

        package = publish("game.zip", {{"game.jar", "jar v2"}}, optionsFor("game.jar", "game"));
        // Kept apart from the descriptor, which also carries the SHA-256 line. Tests that change a
        // single field start from this bare line.
        packageLine = package.line;
        // Signed, a package is bound by its SHA-256 too: the line a maker's signing adds.
        descriptor = package.line + "\n" + PackageSha256::LINE_PREFIX + "game.zip " + vt::test::sha256Of(FileTools::readFile(package.file)) + "\n";
        // No signature is served here, so a test that wants the descriptor accepted under a key
        // has to serve one itself.
        serve("vtupdate.info", descriptor);
    }

    void TearDown() override
    {
        server.reset();
        EngineTest::TearDown();
    }

    void serve(const std::string& name, const std::string& content)
    {
        vt::test::writeTree(serverFolder.path(), {{name, content}});
    }

    /// The check, and the run when something is due, as the controller does them.
    int checkAndRun(const std::string& publicKey)
    {
        // Each call builds a new updater, so a second call in the same test starts without the
        // first one's state in memory and depends on what was left in the product folder.
        SoftwareUpdater updater(paths, new HttpUpdateSource(server->baseAddress(), vt::util::RequestLimit::DEFAULT_BUDGET_MS, publicKey));
        updater.setUpdateFile(vt::UPDATE_FILE_NAME);
        updater.setListener(&listener);
        // The result counts what the check found due, not what was installed: it is still 1 when
        // the run then refuses the package.
        const int due = updater.checkForUpdates();
        if (due != 0) updater.run();
        return due;
    }

    std::string installedJar() const { return productFile("game/game.jar"); }

    /// Serves the descriptor with the given sequence, signed by the maker.
    void serveSigned(const std::string& lines, Poco::UInt64 sequence)
    {
        // The sequence and the hash lines go in before signing, because the signature must cover
        // exactly the text that is served. The hash lines come from the fixture's descriptor, not
        // from the lines passed in, so a caller may pass a bare package line.
        const std::string signedDescriptor =
            PackageSha256::withLines(UpdateSequence::withSequence(lines, sequence), PackageSha256::of(descriptor));
        serve("vtupdate.info", signedDescriptor);
        serve("vtupdate.info.sig", makerKey.sign(signedDescriptor) + "\n");
    }

    std::string storedSequence() const { return productFile(".lib/vtupdate.sequence"); }

    // Made once per test object, so calling SetUp again within a test keeps the same key.
    const SigningKey makerKey = SigningKey::generate();
    // Read once, so that tests can build older sequences by subtraction: now - 1 is the nearest
    // older one, whatever time passes during the test.
    const Poco::UInt64 now = UpdateSequence::next(0);
    TestPackage package;
    std::string packageLine;
    std::string descriptor;
    std::unique_ptr<vt::test::TestHttpsServer> server;
};

}

TEST_F(SignedDescriptor, SignedByTheMakerIsInstalled)
{
    // The descriptor from SetUp has no sequence added to it, and a valid signature alone is enough
    // for it to be used.
    serve("vtupdate.info.sig", makerKey.sign(descriptor) + "\n");

    EXPECT_EQ(1, checkAndRun(makerKey.publicKey()));

    EXPECT_EQ("jar v2", installedJar());
    // The check and the run each fetch the descriptor, and its signature with it.
    EXPECT_EQ(2, server->requestCount(DESCRIPTOR_PATH));
    EXPECT_EQ(2, server->requestCount(SIGNATURE_PATH));
}

/// What the server and the program hold; each case spoils one part of it.
struct Setting
{
    std::string descriptor;     ///< served as the descriptor
    std::string signatureFile;  ///< served beside it, unless signatureServed is false
    bool signatureServed;
    std::string programKey;     ///< the key the program is built with
};

// The spoil function gets a setting that is valid throughout, so the one thing it changes must be
// the cause of the refusal. The name also becomes part of the test's name, so it must be unique
// and made of letters, digits or underscores.
struct RefusalCase
{
    const char* name;
    std::function<void(Setting&)> spoil;
    const char* reason;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as the
// struct. Without it, a failure would show the parameter as raw bytes.
void PrintTo(const RefusalCase& c, std::ostream* out)
{
    *out << c.name;
}

class Refused : public SignedDescriptor, public ::testing::WithParamInterface<RefusalCase>
{
};

TEST_P(Refused, InstallsNothingAndSaysWhy)
{
    // The signature is computed before the case spoils anything. A case that edits the descriptor
    // therefore leaves a signature that belongs to the unedited text.
    Setting setting{descriptor, makerKey.sign(descriptor) + "\n", true, makerKey.publicKey()};
    GetParam().spoil(setting);
    serve("vtupdate.info", setting.descriptor);
    if (setting.signatureServed) serve("vtupdate.info.sig", setting.signatureFile);
    vt::test::LogCapture log;

    EXPECT_EQ(0, checkAndRun(setting.programKey));

    EXPECT_EQ("jar v1", installedJar());
    EXPECT_EQ(0, server->transferCount(PACKAGE_PATH));
    const std::vector<std::string> texts = log.texts();
    // This has to be an ASSERT: the next statement dereferences the search result, which would be
    // the end iterator if no line matched.
    ASSERT_EQ(1u, countStartingWith(texts, REFUSAL));
    const std::string line = *std::find_if(texts.begin(), texts.end(), [](const std::string& text) {
        return text.compare(0, REFUSAL.size(), REFUSAL) == 0;
    });
    EXPECT_NE(std::string::npos, line.find(GetParam().reason)) << line;
}

INSTANTIATE_TEST_SUITE_P(
    Signatures, Refused,
    ::testing::Values(
        RefusalCase{"DescriptorChanged",
                    [](Setting& s) {
                        // The last digit of the package size: the line still reads as a good one.
                        char& digit = s.descriptor[s.descriptor.find("::false") - 1];
                        // Flipping the lowest bit of an ASCII digit gives its neighbour in the
                        // pair: '4' becomes '5' and '9' becomes '8'. The result is a digit
                        // whatever the size was, so the line keeps its form and length.
                        digit = static_cast<char>(digit ^ 1);
                    },
                    "the signature does not match"},
        RefusalCase{"SignatureMissing", [](Setting& s) { s.signatureServed = false; },
                    "no signature at https://127.0.0.1:"},
        RefusalCase{"SignedByAnotherKey",
                    [](Setting& s) { s.signatureFile = SigningKey::generate().sign(s.descriptor); },
                    "the signature does not match"},
        RefusalCase{"SignatureTruncated", [](Setting& s) { s.signatureFile = s.signatureFile.substr(0, 60); },
                    "it has 60 base64 characters where 88 are expected"},
        RefusalCase{"SignatureNotBase64", [](Setting& s) { s.signatureFile[0] = '*'; }, "it is not base64"},
        // A good signature, but in a file larger than any signature needs.
        RefusalCase{"SignatureFileTooLarge", [](Setting& s) { s.signatureFile += std::string(100000, '\n'); },
                    "larger than a signature"},
        RefusalCase{"ProgramKeyUnusable", [](Setting& s) { s.programKey = "not a key"; },
                    "update public key is not base64 of a 32-byte Ed25519 key"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SignedDescriptor, WithoutAKeyTheSignatureIsNeverFetched)
{
    // This signature has both the wrong key and the wrong text, so looking at it at all would lead
    // to a refusal.
    serve("vtupdate.info.sig", SigningKey::generate().sign("another descriptor"));
    vt::test::LogCapture log;

    EXPECT_EQ(1, checkAndRun(""));

    EXPECT_EQ("jar v2", installedJar());
    EXPECT_EQ(0, server->requestCount(SIGNATURE_PATH));
    EXPECT_EQ(0u, countStartingWith(log.texts(), REFUSAL));
}

TEST_F(SignedDescriptor, AnOlderSignedDescriptorNeverPutsTheProductBack)
{
    serveSigned(descriptor, now);
    EXPECT_EQ(1, checkAndRun(makerKey.publicKey()));
    ASSERT_EQ("jar v2", installedJar());
    EXPECT_EQ(std::to_string(now) + "\n", storedSequence());

    // The server goes back to version 1, validly signed a day earlier.
    const TestPackage older = publish("game-1.zip", {{"game.jar", "jar v1"}}, optionsFor("game.jar", "game"));
    // Sequences count in seconds, so 86400 less is one day.
    serveSigned(older.line + "\n", now - 86400);
    vt::test::LogCapture log;

    // The updater is a new one, so the newer sequence it compares with is the one stored in the
    // product by the first run.
    EXPECT_EQ(0, checkAndRun(makerKey.publicKey()));

    EXPECT_EQ("jar v2", installedJar());
    EXPECT_EQ(0, server->requestCount("/sw/00-updates/game-1.zip"));
    const std::vector<std::string> texts = log.texts();
    EXPECT_EQ(1u, countStartingWith(texts, REFUSAL + "older than the one last used"));
    // Together with the line before, this shows that the descriptor was refused once and for no
    // second reason.
    EXPECT_EQ(1u, countStartingWith(texts, REFUSAL));
    EXPECT_EQ(std::to_string(now) + "\n", storedSequence());

    // The same sequence again is the same release: used.
    serveSigned(descriptor, now);
    // The product is put back to version 1 by hand. With version 2 in place, nothing would be due
    // and an accepted descriptor could not be told from a refused one.
    vt::test::writeTree(product, {{"game/game.jar", "jar v1"}});
    EXPECT_EQ(1, checkAndRun(makerKey.publicKey()));
    EXPECT_EQ("jar v2", installedJar());
}

TEST_F(SignedDescriptor, TheRunRefusesADescriptorOlderThanTheChecks)
{
    // The check is shown a non-critical update; the run would get a critical one, signed earlier.
    serveSigned(descriptor, now);
    // The two steps are called directly instead of through checkAndRun, because the served
    // descriptor has to change between them.
    SoftwareUpdater updater(paths, new HttpUpdateSource(server->baseAddress(), vt::util::RequestLimit::DEFAULT_BUDGET_MS,
                                                        makerKey.publicKey()));
    updater.setUpdateFile(vt::UPDATE_FILE_NAME);
    updater.setListener(&listener);
    ASSERT_EQ(1, updater.checkForUpdates());
    // Nothing kept on the drive: only the check's own reading stands against the run's.
    vt::test::removeTree(inProduct(".lib/vtupdate.sequence"));
    vt::test::removeTree(inProduct(".lib/vtupdate.sequence.2"));
    // The line ends its size with "::false", so field 6 is the size, 7 is empty and 8 is the
    // critical flag. One second earlier is enough to count as older.
    serveSigned(vt::test::withField(packageLine, 8, "true") + "\n", now - 1);
    vt::test::LogCapture log;

    updater.run();

    EXPECT_EQ("jar v1", installedJar());
    EXPECT_EQ(0, server->transferCount(PACKAGE_PATH));
    EXPECT_EQ(1u, countStartingWith(log.texts(), REFUSAL + "older than the one read at start"));
}

TEST_F(SignedDescriptor, AProgramWithoutAKeyIgnoresTheSequence)
{
    vt::test::writeTree(product, {{".lib/vtupdate.sequence", std::to_string(now) + "\n"}});
    // Sequence 1 is far below the stored one and would be refused under a key. The stored value
    // must also survive the run, not be lowered to 1.
    serve("vtupdate.info", UpdateSequence::withSequence(descriptor, 1));

    EXPECT_EQ(1, checkAndRun(""));

    EXPECT_EQ("jar v2", installedJar());
    EXPECT_EQ(std::to_string(now) + "\n", storedSequence());
}

/// A signed size and whether the package it announces is still installed.
struct SizeCase
{
    const char* name;
    // Null keeps the package's true size; other values are written into field 6 as text.
    const char* sizeField;
    bool installed;
};

void PrintTo(const SizeCase& c, std::ostream* out)
{
    *out << c.name;
}

class SignedSize : public SignedDescriptor, public ::testing::WithParamInterface<SizeCase>
{
};

TEST_P(SignedSize, BindsTheServersLength)
{
    const char* size = GetParam().sizeField;
    serveSigned((size ? vt::test::withField(packageLine, 6, size) : packageLine) + "\n", now);
    vt::test::LogCapture log;

    checkAndRun(makerKey.publicKey());

    EXPECT_EQ(GetParam().installed ? "jar v2" : "jar v1", installedJar());
    EXPECT_EQ(GetParam().installed ? 0u : 1u,
              countStartingWith(log.texts(), "Package refused: the server announces"));
    EXPECT_TRUE(tempContent().empty());
}

INSTANTIATE_TEST_SUITE_P(Sizes, SignedSize,
                         ::testing::Values(SizeCase{"Exact", nullptr, true}, SizeCase{"Smaller", "100", false},
                                           // No size given: only the drive's own margin bounds it.
                                           SizeCase{"Zero", "0", true}, SizeCase{"Negative", "-5", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SignedDescriptor, AnEndlessPackageIsCutAtItsSignedSize)
{
    serveSigned(vt::test::withField(packageLine, 6, "763") + "\n", now);
    server->setHugeBodySize(Poco::Int64(64) * 1024 * 1024);
    // With no length announced, there is nothing to compare with the signed size beforehand. The
    // limit has to be applied to the bytes as they arrive, hence a different message from the one
    // about an announced length.
    server->setBehaviour(vt::test::TestHttpsServer::Behaviour::UnannouncedHugeBody, "game.zip");
    vt::test::LogCapture log;

    // The descriptor itself is valid, so the check reports the update; the refusal comes during
    // the run.
    EXPECT_EQ(1, checkAndRun(makerKey.publicKey()));

    EXPECT_EQ("jar v1", installedJar());
    EXPECT_EQ(1u, log.count("Package refused: the server sent more than the 763 bytes the signed descriptor gives"));
    EXPECT_TRUE(tempContent().empty());
}

TEST_F(SignedDescriptor, AnEndlessPackageWithoutASignedSizeIsCutWhereTheDrivesRoomEnds)
{
    // A size of 0 sets no bound of its own: the drive's room, less its margin, is the bound.
    Poco::File(paths.tempDir).createDirectories();
    // The 64 MiB body cannot fit on this 4 MiB drive. Being a local, the drive object is destroyed
    // before TearDown runs.
    const vt::test::SmallDrive drive(paths.tempDir, "4m");
    if (!drive.mounted()) GTEST_SKIP() << "cannot mount a small file system here (needs root)";
    serveSigned(vt::test::withField(packageLine, 6, "0") + "\n", now);
    server->setHugeBodySize(Poco::Int64(64) * 1024 * 1024);
    server->setBehaviour(vt::test::TestHttpsServer::Behaviour::UnannouncedHugeBody, "game.zip");
    vt::test::LogCapture log;
    // Created after the mount so that it watches the small drive, and declared after the drive
    // object so that it is destroyed first.
    vt::test::FreeSpaceWatch watch(paths.tempDir);

    EXPECT_EQ(1, checkAndRun(makerKey.publicKey()));

    EXPECT_GE(watch.leastFree(), watch.keptFree());
    EXPECT_EQ("jar v1", installedJar());
    const std::string packageFile = vt::util::FileUtils::join(packageFolder(package), "game.zip");
    EXPECT_EQ(1u, countStartingWith(log.texts(),
                                    "Not enough free space on the drive for " + packageFile + ": the server sent more than "));
    EXPECT_FALSE(Poco::File(packageFile).exists());
}

TEST_F(SignedDescriptor, AResumedPackageIsHeldToItsSignedSizeWithTheBytesAlreadyKept)
{
    // An earlier run kept the first half; the rest alone would fit the signed size.
    const std::string bytes = vt::util::FileTools::readFile(package.file);
    vt::test::writeTree(packageFolder(package), {{"game.zip", bytes.substr(0, bytes.size() / 2)}});
    // For a package of 800 bytes, 400 are kept and the signed size is 799. The remaining 400 would
    // pass on their own, but the total of 800 does not.
    serveSigned(vt::test::withField(packageLine, 6, std::to_string(bytes.size() - 1)) + "\n", now);
    vt::test::LogCapture log;

    checkAndRun(makerKey.publicKey());

    EXPECT_EQ("jar v1", installedJar());
    EXPECT_EQ(1u, countStartingWith(log.texts(), "Package refused: the server announces " + std::to_string(bytes.size()) +
                                                     " bytes where the signed descriptor gives"));
    EXPECT_EQ(1, server->transferCount(PACKAGE_PATH));
    EXPECT_TRUE(tempContent().empty());
}

TEST_F(SignedDescriptor, APackageIsInstalledOnlyWithTheSha256TheSignatureGives)
{
    // A twin of the package with the same MD5 stands for the descriptor's
    // SHA-256 line naming other bytes: what a collision would give.
    const std::string bytes = FileTools::readFile(package.file);
    const std::string twinLine = PackageSha256::LINE_PREFIX + std::string("game.zip ") + vt::test::sha256Of(bytes + "x") + "\n";
    const struct
    {
        const char* what;
        // Empty uses the fixture's descriptor with the right hash, "none" leaves the hash line
        // out, and other text is appended to the package line.
        std::string shaLines;
        bool keyed;
        bool keptAlready;
        bool installed;
        const char* log;
        int requests;
    } cases[] = {
        {"the right SHA-256", "", true, false, true, "", 1},
        {"a twin", twinLine, true, false, false, "Error: Incorrect SHA-256 for downloaded file ", 1},
        {"a twin kept from an earlier run", twinLine, true, true, false, "Error: Incorrect SHA-256 for downloaded file ", 0},
        {"no SHA-256 line", "none", true, false, false, "Not installing game.zip: the signed descriptor gives no SHA-256 for it", 0},
        {"no SHA-256 line for a program without a key", "none", false, false, true, "", 1},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        std::string lines = packageLine + "\n";
        if (c.shaLines.empty()) lines = descriptor;
        else if (c.shaLines != "none") lines += c.shaLines;
        const std::string signedDescriptor = UpdateSequence::withSequence(lines, now);
        serve("vtupdate.info", signedDescriptor);
        serve("vtupdate.info.sig", makerKey.sign(signedDescriptor) + "\n");
        if (c.keptAlready)
        {
            vt::test::writeTree(packageFolder(package), {{"game.zip", bytes}});
            // The whole file is put in place and recorded as kept, so the run takes it without a
            // transfer. Its hash is still checked, which is why this case expects the same error
            // with 0 transfers.
            recordKept(package, "game.zip");
        }
        vt::test::LogCapture log;

        checkAndRun(c.keyed ? makerKey.publicKey() : "");

        EXPECT_EQ(c.installed ? "jar v2" : "jar v1", installedJar());
        if (*c.log)
        {
            EXPECT_EQ(1u, countStartingWith(log.texts(), c.log));
        }
        EXPECT_EQ(c.requests, server->transferCount(PACKAGE_PATH));
        // A twin is never kept for a later start.
        if (!c.installed)
        {
            EXPECT_FALSE(Poco::File(vt::util::FileUtils::join(packageFolder(package), "game.zip")).exists());
        }
        // Each case needs version 1 installed again and a server whose counters start at zero. The
        // framework's own TearDown at the end matches the last SetUp made here.
        TearDown();
        SetUp();
    }
}
