// Runs a drive program in a bare system: a root folder holding only glibc,
// the X11 client libraries, fonts and a shell for the stub Java runtime,
// entered with chroot. The program is drawn on the test's own X server (its
// abstract socket reaches into the root) and updates from the HTTPS test
// server on 127.0.0.1, trusting whatever authorities the root's layout offers.
//
// Set by the caller (scripts/drive-test.sh), as root:
//   VT_DRIVE_PROGRAM  the drive's vtbootstrap
//   VT_BARE_ROOT      the bare root folder (the drive is made in it as /drive)
//   VT_DRIVE_MACHINE  the machine field the program must log (x86_64, i686)

#include "support/BuildPaths.h"
#include "support/ChildProcess.h"
#include "support/FreePort.h"
#include "support/ProgramDrive.h"
#include "support/TestAuthority.h"
#include "support/TestHttpsServer.h"
#include "support/TestPackages.h"
#include "support/WaitUntil.h"
#include "support/XvfbDisplay.h"
#include "support/Xdotool.h"

#include "vtpackage/DescriptorSigning.h"
#include "vtpackage/SigningKey.h"
#include "vtutil/ApplicationInstance.h"

#include <Poco/Environment.h>
#include <Poco/File.h>
#include <Poco/Path.h>
#include <Poco/TemporaryFile.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <ostream>
#include <memory>
#include <string>
#include <vector>

using vt::test::ChildProcess;
using vt::test::readWholeFile;
using vt::test::TestHttpsServer;
using vt::test::writeFile;

namespace {

const int RUN_TIMEOUT_MS = 120000;
const int WINDOW_TIMEOUT_MS = 60000;
const int DRAW_TIMEOUT_MS = 30000;

std::string required(const char* name)
{
    const std::string value = Poco::Environment::get(name, "");
    if (value.empty()) throw Poco::NotFoundException(std::string(name) + " is not set");
    return value;
}

/// Where a distribution keeps its trusted authorities, as the root's paths.
struct CaLayout
{
    std::string name;
    std::string bundle;          ///< the file to hold the test authority; empty: none
    bool throughEnvironment;     ///< named by SSL_CERT_FILE instead of found
};

void PrintTo(const CaLayout& layout, std::ostream* out)
{
    *out << layout.name << " " << (layout.bundle.empty() ? "(none)" : layout.bundle);
}

class BareSystemRun : public ::testing::Test
{
protected:
    void SetUp() override
    {
        vt::test::ensureDisplay();
        Poco::File(root + "/drive/.lib").createDirectories();
        Poco::File(program).copyTo(root + "/drive/vtbootstrap");
        properties["bs_instance_socket"] = std::to_string(vt::test::freePort());
        properties["vt_instance_socket"] = std::to_string(vt::test::freePort());
        properties["auto_update"] = "false";
        properties["log_level"] = "8";
        writeProperties();

        Poco::File(root + "/drive/stubjava/bin").createDirectories();
        writeFile(root + "/drive/stubjava/bin/java",
                  "#!/bin/sh\n"
                  "if [ \"$1\" = \"-version\" ]; then echo 'stub java version \"17\"' >&2; exit 0; fi\n"
                  "pwd > /drive/stubjava/cwd\n");
        Poco::File(root + "/drive/stubjava/bin/java").setExecutable(true);
        removeAuthorities();
    }

    void TearDown() override
    {
        removeAuthorities();
        Poco::File(root + "/drive").remove(true);
    }

    void writeProperties()
    {
        std::string text;
        for (const auto& [key, value] : properties) text += key + "=" + value + "\n";
        writeFile(root + "/drive/.lib/vantorel.properties", text);
    }

    /// No trusted authority anywhere in the root.
    void removeAuthorities()
    {
        for (const char* folder : {"/etc/ssl", "/etc/pki", "/var/lib/ca-certificates"})
        {
            Poco::File file(root + folder);
            if (file.exists()) file.remove(true);
        }
    }

    void installAuthority(const std::string& bundle)
    {
        Poco::File(Poco::Path(root + bundle).parent()).createDirectories();
        Poco::File(vt::test::TestAuthority::instance().authorityCertificate()).copyTo(root + bundle);
    }

    /// Starts the drive program in the root. The test process's own
    /// SSL_CERT_FILE (the test authority) is not passed on.
    std::unique_ptr<ChildProcess> start(const std::map<std::string, std::string>& variables = {})
    {
        std::vector<std::string> args = {"-u", "SSL_CERT_FILE", "-u", "SSL_CERT_DIR"};
        for (const auto& [name, value] : variables) args.push_back(name + "=" + value);
        args.insert(args.end(), {"JAVA_HOME=/drive/stubjava", "/usr/sbin/chroot", root, "/drive/vtbootstrap"});
        return std::make_unique<ChildProcess>("/usr/bin/env", args, "/");
    }

    /// A server folder with one package, bringing game/data.txt "version 2",
    /// and its unsigned descriptor; answers the package's line.
    static std::string publishVersion2(const std::string& serverRoot)
    {
        Poco::File(serverRoot).createDirectories();
        vt::package::PackageBuilder::Options options;
        options.checkFile = "game/data.txt";
        const auto package = vt::test::buildPackage(serverRoot, "game.zip", {{"game/data.txt", "version 2\n"}}, options);
        writeFile(serverRoot + "/vtupdate.info", package.line + "\n");
        return package.line;
    }

    /// Updates on, from server.
    void updateFrom(const TestHttpsServer& server)
    {
        properties["auto_update"] = "true";
        properties["update_server"] = server.baseAddress();
        writeProperties();
    }

    std::string log() const { return readWholeFile(root + "/drive/vantorel_log.log"); }
    bool launched() const
    {
        return vt::test::waitForContent(root + "/drive/stubjava/cwd", RUN_TIMEOUT_MS) == "/drive\n";
    }

    const std::string program = required("VT_DRIVE_PROGRAM");
    const std::string root = required("VT_BARE_ROOT");
    const std::string machine = required("VT_DRIVE_MACHINE");
    std::map<std::string, std::string> properties;
};

/// The window's pixels, row by row.
std::vector<vt::test::Rgb> windowPixels(const vt::test::WindowGeometry& window)
{
    const vt::test::ScreenImage screen = vt::test::captureScreen();
    std::vector<vt::test::Rgb> pixels;
    for (int y = window.y; y < window.y + window.height; ++y)
        for (int x = window.x; x < window.x + window.width; ++x) pixels.push_back(screen.pixel(x, y));
    return pixels;
}

int differingPixels(const std::vector<vt::test::Rgb>& a, const std::vector<vt::test::Rgb>& b)
{
    if (a.size() != b.size()) return static_cast<int>(std::max(a.size(), b.size()));
    int count = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].r != b[i].r || a[i].g != b[i].g || a[i].b != b[i].b) ++count;
    return count;
}

}

TEST_F(BareSystemRun, StartsLogsItsMachineAndLaunches)
{
    auto bootstrap = start();
    EXPECT_EQ(0, bootstrap->waitFor(RUN_TIMEOUT_MS)) << bootstrap->output();
    EXPECT_TRUE(launched()) << bootstrap->output();
    const std::string text = log();
    EXPECT_NE(std::string::npos, text.find("Bootstrap 3.0.1|Linux|")) << text;
    EXPECT_NE(std::string::npos, text.find("|" + machine + "\n")) << text;
}

TEST_F(BareSystemRun, DialogDrawsItsText)
{
    // The launcher holds its port, so the program tells the user in a dialog.
    vt::util::ApplicationInstance launcher(std::stoi(properties["vt_instance_socket"]));
    ASSERT_TRUE(launcher.isAcquired());
    Poco::File(vt::test::demoDir() + "/locales/locale_en").copyTo(root + "/drive/.lib/locale");

    // The same dialog without a heading and with one: only drawn text tells them apart.
    std::vector<vt::test::Rgb> withoutText;
    for (const std::string heading : {" ", "Bare system heading WWWWWWWW"})
    {
        writeFile(root + "/drive/.lib/translations_en.properties",
                  "VANTOREL=Vantorel bare system\nONE_INSTANCE_HEADING=" + heading + "\n");
        auto bootstrap = start();
        const std::string window = vt::test::waitForWindow("Vantorel bare system", WINDOW_TIMEOUT_MS);
        ASSERT_FALSE(window.empty()) << bootstrap->output();
        const auto place = vt::test::geometry(window);
        ASSERT_TRUE(place.has_value());

        // Drawn once two pictures taken apart agree (the first may precede the drawing).
        std::vector<vt::test::Rgb> previous, current;
        bool settled = false;
        bool differs = false;
        vt::test::waitUntil(
            [&] {
                previous = current;
                current = windowPixels(*place);
                // The first picture only starts the comparison.
                if (previous.empty()) return false;
                settled = differingPixels(previous, current) == 0;
                if (withoutText.empty()) return settled;
                differs = differingPixels(withoutText, current) > 100;
                return differs;
            },
            DRAW_TIMEOUT_MS, 100);
        if (withoutText.empty())
        {
            ASSERT_TRUE(settled) << "the dialog never settled";
            withoutText = current;
        }
        else
        {
            EXPECT_TRUE(differs) << "no text drawn in the dialog\n" << bootstrap->output();
        }
        vt::test::sendKey(window, "Return");
        EXPECT_EQ(255, bootstrap->waitFor(RUN_TIMEOUT_MS)) << bootstrap->output();
    }
}

class BareSystemUpdate : public BareSystemRun, public ::testing::WithParamInterface<CaLayout>
{
};

TEST_P(BareSystemUpdate, UpdatesWhenTheAuthorityIsTrustedAndLaunchesEither)
{
    const CaLayout layout = GetParam();
    const std::string serverRoot = Poco::TemporaryFile::tempName();
    const std::string packageLine = publishVersion2(serverRoot);
    TestHttpsServer server(serverRoot);
    updateFrom(server);

    std::map<std::string, std::string> variables;
    if (!layout.bundle.empty()) installAuthority(layout.bundle);
    if (layout.throughEnvironment) variables["SSL_CERT_FILE"] = layout.bundle;

    auto bootstrap = start(variables);
    EXPECT_EQ(0, bootstrap->waitFor(RUN_TIMEOUT_MS)) << bootstrap->output();
    EXPECT_TRUE(launched()) << bootstrap->output();
    const std::string installed = readWholeFile(root + "/drive/game/data.txt");
    if (layout.bundle.empty())
    {
        EXPECT_EQ("", installed);
        EXPECT_NE(std::string::npos, log().find("certificate verify failed")) << log();
    }
    else
    {
        EXPECT_EQ("version 2\n", installed) << log();
    }
    Poco::File(serverRoot).remove(true);
}

/// A drive program built with the maker's key (VT_DRIVE_SIGNING_KEY names
/// the private key it was made for).
class BareSystemKeyed : public BareSystemRun
{
protected:
    void SetUp() override
    {
        const char* key = std::getenv("VT_DRIVE_SIGNING_KEY");
        if (key == nullptr || *key == '\0') GTEST_SKIP() << "not a keyed drive program";
        keyFile = key;
        BareSystemRun::SetUp();
    }

    void TearDown() override
    {
        if (!keyFile.empty()) BareSystemRun::TearDown();
    }

    std::string keyFile;
};

TEST_F(BareSystemKeyed, RefusesAnUnsignedTreeAndInstallsASignedOne)
{
    const std::string serverRoot = Poco::TemporaryFile::tempName();
    const std::string packageLine = publishVersion2(serverRoot);
    TestHttpsServer server(serverRoot);
    updateFrom(server);
    installAuthority("/etc/ssl/certs/ca-certificates.crt");

    auto unsignedRun = start();
    EXPECT_EQ(0, unsignedRun->waitFor(RUN_TIMEOUT_MS)) << unsignedRun->output();
    EXPECT_TRUE(launched()) << unsignedRun->output();
    EXPECT_EQ("", readWholeFile(root + "/drive/game/data.txt"));
    EXPECT_NE(std::string::npos, log().find("Update descriptor not used: ")) << log();

    const auto key = vt::package::SigningKey::readFrom(keyFile);
    const auto signedTree = vt::package::DescriptorSigning::sign(key, packageLine + "\n", serverRoot);
    writeFile(serverRoot + "/vtupdate.info", signedTree.descriptor);
    writeFile(serverRoot + "/vtupdate.info.sig", signedTree.signatureFile);
    Poco::File(root + "/drive/stubjava/cwd").remove();
    auto signedRun = start();
    EXPECT_EQ(0, signedRun->waitFor(RUN_TIMEOUT_MS)) << signedRun->output();
    EXPECT_TRUE(launched()) << signedRun->output();
    EXPECT_EQ("version 2\n", readWholeFile(root + "/drive/game/data.txt")) << log();
    Poco::File(serverRoot).remove(true);
}

INSTANTIATE_TEST_SUITE_P(
    CaLayouts, BareSystemUpdate,
    ::testing::Values(CaLayout{"Debian", "/etc/ssl/certs/ca-certificates.crt", false},
                      CaLayout{"Fedora", "/etc/pki/tls/certs/ca-bundle.crt", false},
                      CaLayout{"FedoraExtracted", "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", false},
                      CaLayout{"openSUSE", "/etc/ssl/ca-bundle.pem", false},
                      CaLayout{"Alpine", "/etc/ssl/cert.pem", false},
                      CaLayout{"SslCertFile", "/opt/authority/test-authority.pem", true},
                      CaLayout{"None", "", false}),
    [](const ::testing::TestParamInfo<CaLayout>& info) { return info.param.name; });
