#pragma once

#include <string>

namespace vt { namespace util {

/// A version number; the program never orders versions, it only shows them.
struct VersionNumber
{
    int major = 0;
    int minor = 0;
    int patch = 0;
    bool beta = false;

    /// "major.minor.patch", with ".beta" appended for a pre-release.
    std::string toString() const;
};

/// The program's own version: 3.0.1 unless the build sets another (VT_PROGRAM_VERSION).
extern const VersionNumber PROGRAM_VERSION;

/// "<version>|<system name>|<release>|<machine>", asked of the system afresh on each call.
std::string programVersionInfo();

} }
