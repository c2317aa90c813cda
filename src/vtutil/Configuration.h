#pragma once

#include <Poco/AutoPtr.h>
#include <Poco/Util/AbstractConfiguration.h>

#include <string>

namespace vt { namespace util {

/// Path of "vantorel.properties" in the library folder, fixed at the first call.
std::string configurationFilePath();

/// A new configuration loaded from configurationFilePath(); empty when the
/// file is missing or unreadable. Never throws.
Poco::AutoPtr<Poco::Util::AbstractConfiguration> loadConfiguration();

/// Typed reads that never throw. A missing key gives the default; a value that
/// cannot be read as the key's type gives the default, with a warning in the log.
int readInt(const Poco::Util::AbstractConfiguration& config, const std::string& key, int defaultValue);
bool readBool(const Poco::Util::AbstractConfiguration& config, const std::string& key, bool defaultValue);
std::string readString(const Poco::Util::AbstractConfiguration& config, const std::string& key,
                       const std::string& defaultValue);

/// A TCP port; a value outside 1..65535 (or not a number) gives the default, with a warning.
int readPort(const Poco::Util::AbstractConfiguration& config, const std::string& key, int defaultPort);

} }
