#include "vtutil/transport/TrustedAuthorities.h"

#include "support/ProgramDrive.h"

#include <Poco/Environment.h>
#include <Poco/File.h>
#include <Poco/TemporaryFile.h>

#include <gtest/gtest.h>

#include <algorithm>

#include <unistd.h>

using vt::util::TrustedAuthorities;

namespace {

/// A folder of would-be bundles: "debian.crt" and "fedora.crt" hold a PEM-like
/// text, "empty.pem" is empty, "folder.pem" is a folder, "link.pem" points at
/// "fedora.crt" and "dangling.pem" at a missing file.
class BundleFolder : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // tempName() gives a name without creating anything, so the folder has to exist before the
        // files are written.
        Poco::File(root).createDirectories();
        vt::test::writeFile(path("debian.crt"), "-----BEGIN CERTIFICATE-----\n");
        vt::test::writeFile(path("fedora.crt"), "-----BEGIN CERTIFICATE-----\n");
        vt::test::writeFile(path("empty.pem"), "");
        Poco::File(path("folder.pem")).createDirectories();
        ASSERT_EQ(0, symlink(path("fedora.crt").c_str(), path("link.pem").c_str()));
        // A link can be made to a target that does not exist, which is how the dangling one comes
        // about.
        ASSERT_EQ(0, symlink(path("missing.crt").c_str(), path("dangling.pem").c_str()));
    }

    void TearDown() override { Poco::File(root).remove(true); }

    std::string path(const std::string& name) const { return root + "/" + name; }

    std::string root = Poco::TemporaryFile::tempName();
};

/// Sets or clears one environment variable for a test's duration.
class EnvironmentValue
{
public:
    // A null value clears the variable, which differs from setting it to an empty text. The
    // earlier state is recorded before the change.
    EnvironmentValue(const std::string& name, const char* value)
        : variable(name), hadValue(Poco::Environment::has(name)),
          previous(hadValue ? Poco::Environment::get(name) : "")
    {
        if (value) Poco::Environment::set(name, value);
        else unsetenv(name.c_str());
    }
    ~EnvironmentValue()
    {
        // A variable that was absent is removed again rather than left empty, since code may treat
        // the two differently.
        if (hadValue) Poco::Environment::set(variable, previous);
        else unsetenv(variable.c_str());
    }

private:
    std::string variable;
    // Stays declared before previous, whose initialiser reads it: asking Poco for a variable that
    // is not set would throw.
    bool hadValue;
    std::string previous;
};

}

TEST_F(BundleFolder, FirstUsableCandidateWins)
{
    struct Case
    {
        std::vector<std::string> candidates;
        std::string expected;
    };
    // In the third case the empty file, the folder and the dangling link are passed over and the
    // fourth path wins. A working link is answered by its own path, not by its target's.
    const std::vector<Case> cases = {
        {{path("debian.crt"), path("fedora.crt")}, path("debian.crt")},
        {{path("missing.crt"), path("fedora.crt"), path("debian.crt")}, path("fedora.crt")},
        {{path("empty.pem"), path("folder.pem"), path("dangling.pem"), path("debian.crt")}, path("debian.crt")},
        {{path("link.pem"), path("debian.crt")}, path("link.pem")},
        {{path("missing.crt"), path("empty.pem"), path("folder.pem"), path("dangling.pem")}, ""},
        {{"", "relative/missing.pem"}, ""},
        {{}, ""},
    };
    for (const Case& c : cases)
    {
        std::string list;
        for (const auto& candidate : c.candidates) list += candidate + " ";
        EXPECT_EQ(c.expected, TrustedAuthorities::findBundle(c.candidates)) << "candidates: " << list;
    }
}

TEST(TrustedAuthorities, KnowsTheMajorDistributionsLayouts)
{
    const auto& known = TrustedAuthorities::knownBundleLocations();
    for (const char* location : {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
                                 "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", "/etc/ssl/ca-bundle.pem",
                                 "/etc/ssl/cert.pem"})
    {
        EXPECT_NE(known.end(), std::find(known.begin(), known.end(), location)) << location;
    }
    // The front matters because the first usable candidate wins: a machine with several of these
    // files gets this one.
    EXPECT_EQ("/etc/ssl/certs/ca-certificates.crt", known.front());
}

TEST(TrustedAuthorities, EnvironmentChoiceComesFirst)
{
    {
        // Both variables are cleared, so settings of the machine running the tests cannot change
        // the answer. Each block restores them before the next begins.
        EnvironmentValue file("SSL_CERT_FILE", nullptr);
        EnvironmentValue dir("SSL_CERT_DIR", nullptr);
        // The test machines have Debian's ca-certificates.
        EXPECT_EQ("/etc/ssl/certs/ca-certificates.crt", TrustedAuthorities::systemBundle());
        EXPECT_EQ(TrustedAuthorities::findBundle(TrustedAuthorities::knownBundleLocations()),
                  TrustedAuthorities::systemBundle());
    }
    {
        // A named file that is missing gives an empty answer and no fallback to the known
        // locations, although this machine has a bundle there.
        EnvironmentValue file("SSL_CERT_FILE", "/nonexistent/authority.pem");
        EnvironmentValue dir("SSL_CERT_DIR", nullptr);
        EXPECT_EQ("", TrustedAuthorities::systemBundle());
    }
    {
        EnvironmentValue file("SSL_CERT_FILE", nullptr);
        // Naming a folder alone also stops the search of the known locations.
        EnvironmentValue dir("SSL_CERT_DIR", "/nonexistent");
        EXPECT_EQ("", TrustedAuthorities::systemBundle());
    }
}
