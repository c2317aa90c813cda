#pragma once

#include <string>
#include <vector>

namespace vt { namespace util {

/// Finds the file of certificate authorities the system trusts, wherever the
/// PC's distribution keeps it. OpenSSL linked into the program only looks in
/// the folder it was built with, which other distributions do not have.
/// No instances.
class TrustedAuthorities
{
public:
    TrustedAuthorities() = delete;

    /// The places where the major distributions keep their bundle of trusted
    /// authorities in PEM form, most common first. Never throws.
    static const std::vector<std::string>& knownBundleLocations();

    /// The first candidate that is a readable, non-empty regular file (links
    /// followed), or an empty text when there is none. Never throws.
    static std::string findBundle(const std::vector<std::string>& candidates);

    /// The bundle to trust besides OpenSSL's own default locations: empty when
    /// the environment chooses the authorities (SSL_CERT_FILE or SSL_CERT_DIR
    /// set), else findBundle(knownBundleLocations()). Never throws.
    static std::string systemBundle();
};

} }
