// A version number, for showing.
#include "vtutil/VersionNumber.h"

#include <Poco/Environment.h>
#include <Poco/Format.h>

namespace vt { namespace util {

const VersionNumber PROGRAM_VERSION{3, 0, 1, false};

std::string VersionNumber::toString() const
{
    return Poco::format("%d.%d.%d%s", major, minor, patch, std::string(beta ? ".beta" : ""));
}

std::string programVersionInfo()
{
    return Poco::format("%s|%s|%s|%s", PROGRAM_VERSION.toString(), Poco::Environment::osName(),
                        Poco::Environment::osVersion(), Poco::Environment::osArchitecture());
}

} }
