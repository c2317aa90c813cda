// A version number, for showing.
#include "vtutil/VersionNumber.h"

#include <Poco/Environment.h>
#include <Poco/Format.h>

namespace vt { namespace util {

const VersionNumber PROGRAM_VERSION{VT_VERSION_MAJOR, VT_VERSION_MINOR, VT_VERSION_PATCH, VT_VERSION_BETA};

std::string VersionNumber::toString() const
{
    // POCO's %s expects a std::string, hence the conversion; {3, 0, 1, true} would give
    // "3.0.1.beta".
    return Poco::format("%d.%d.%d%s", major, minor, patch, std::string(beta ? ".beta" : ""));
}

std::string programVersionInfo()
{
    return Poco::format("%s|%s|%s|%s", PROGRAM_VERSION.toString(), Poco::Environment::osName(),
                        Poco::Environment::osVersion(), Poco::Environment::osArchitecture());
}

} }
