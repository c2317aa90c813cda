// Finds the system's file of trusted certificate authorities.
#include "vtutil/transport/TrustedAuthorities.h"

#include "vtutil/Logging.h"

#include <Poco/Environment.h>
#include <Poco/Exception.h>
#include <Poco/File.h>

namespace vt { namespace util {

// Picks the one bundle file that a TLS context loads besides the default authorities.
// systemBundle() gives way to the environment first, then has findBundle() try the known locations
// in order. The search is made anew on each call, so a bundle installed or removed during the run
// changes the result, and HttpUtils compares that result to decide whether its context must be
// made again.
const std::vector<std::string>& TrustedAuthorities::knownBundleLocations()
{
    // The order is the preference: where several of these exist, the earliest usable one wins.
    static const std::vector<std::string> locations = {
        "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Arch, Gentoo, Alpine
        "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL, CentOS
        "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // Fedora, RHEL (the extracted original)
        "/etc/ssl/ca-bundle.pem",                             // openSUSE, SLES
        "/var/lib/ca-certificates/ca-bundle.pem",             // openSUSE (the generated original)
        "/etc/ssl/cert.pem",                                  // Alpine, Arch, Void
        "/etc/pki/tls/cacert.pem",                            // OpenELEC, LibreELEC
        "/etc/ssl/certs/ca-bundle.crt",                       // older Slackware and Mageia
    };
    return locations;
}

std::string TrustedAuthorities::findBundle(const std::vector<std::string>& candidates)
{
    for (const std::string& candidate : candidates)
    {
        // Inside the loop, so that a candidate that cannot be examined costs only itself and the
        // next is still tried.
        try
        {
            Poco::File file(candidate);
            // exists() goes first because isFile() throws on a missing path; an empty file is
            // passed over.
            if (file.exists() && file.isFile() && file.canRead() && file.getSize() > 0) return candidate;
        }
        catch (const Poco::Exception& e)
        {
            poco_debug_f2(getLogger(), "Trusted authorities: %s skipped: %s", candidate, e.displayText());
        }
    }
    return "";
}

std::string TrustedAuthorities::systemBundle()
{
    // Being set is enough, even to an empty value.
    if (Poco::Environment::has("SSL_CERT_FILE") || Poco::Environment::has("SSL_CERT_DIR")) return "";
    const std::string bundle = findBundle(knownBundleLocations());
    if (bundle.empty())
    {
        poco_debug(getLogger(), "Trusted authorities: no bundle found in the known locations");
    }
    else
    {
        poco_debug_f1(getLogger(), "Trusted authorities: %s", bundle);
    }
    return bundle;
}

} }
