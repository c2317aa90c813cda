#include "vtupdater/HttpSoftwareUpdater.h"

#include "support/EngineTest.h"
#include "support/LogCapture.h"
#include "support/TestHttpsServer.h"
#include "support/TestPackages.h"
#include "vtpackage/SigningKey.h"
#include "vtutil/Constants.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

namespace {

using vt::test::countStartingWith;
using vt::test::TestPackage;
using vt::updater::HttpSoftwareUpdater;
using vt::package::SigningKey;

const std::string DESCRIPTOR_PATH = "/sw/00-updates/vtupdate.info";
const std::string SIGNATURE_PATH = DESCRIPTOR_PATH + ".sig";
const std::string PACKAGE_PATH = "/sw/00-updates/game.zip";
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

        const TestPackage package = publish("game.zip", {{"game.jar", "jar v2"}}, optionsFor("game.jar", "game"));
        descriptor = package.line + "\n";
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
        HttpSoftwareUpdater updater(paths, server->baseAddress(), vt::util::RequestLimit::DEFAULT_BUDGET_MS, publicKey);
        updater.setUpdateFile(vt::UPDATE_FILE_NAME);
        updater.setListener(&listener);
        const int due = updater.checkForUpdates();
        if (due != 0) updater.run();
        return due;
    }

    std::string installedJar() const { return productFile("game/game.jar"); }

    const SigningKey makerKey = SigningKey::generate();
    std::string descriptor;
    std::unique_ptr<vt::test::TestHttpsServer> server;
};

}

TEST_F(SignedDescriptor, SignedByTheMakerIsInstalled)
{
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

struct RefusalCase
{
    const char* name;
    std::function<void(Setting&)> spoil;
    const char* reason;
};

void PrintTo(const RefusalCase& c, std::ostream* out)
{
    *out << c.name;
}

class Refused : public SignedDescriptor, public ::testing::WithParamInterface<RefusalCase>
{
};

TEST_P(Refused, InstallsNothingAndSaysWhy)
{
    Setting setting{descriptor, makerKey.sign(descriptor) + "\n", true, makerKey.publicKey()};
    GetParam().spoil(setting);
    serve("vtupdate.info", setting.descriptor);
    if (setting.signatureServed) serve("vtupdate.info.sig", setting.signatureFile);
    vt::test::LogCapture log;

    EXPECT_EQ(0, checkAndRun(setting.programKey));

    EXPECT_EQ("jar v1", installedJar());
    EXPECT_EQ(0, server->requestCount(PACKAGE_PATH));
    const std::vector<std::string> texts = log.texts();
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
    serve("vtupdate.info.sig", SigningKey::generate().sign("another descriptor"));
    vt::test::LogCapture log;

    EXPECT_EQ(1, checkAndRun(""));

    EXPECT_EQ("jar v2", installedJar());
    EXPECT_EQ(0, server->requestCount(SIGNATURE_PATH));
    EXPECT_EQ(0u, countStartingWith(log.texts(), REFUSAL));
}
