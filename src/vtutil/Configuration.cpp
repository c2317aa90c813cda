// The program's settings file and its values.
#include "vtutil/Configuration.h"

#include "vtutil/FileUtils.h"
#include "vtutil/Logging.h"
#include "vtutil/PropertiesFile.h"

#include <Poco/Exception.h>
#include <Poco/Util/PropertyFileConfiguration.h>

namespace vt { namespace util {

namespace {

// Locates the settings file, loads it through PropertiesFile and turns its texts into typed
// values. After a Poco exception while loading, the caller still gets a configuration object, so
// the readers fall back to their defaults. Each reader catches Poco's conversion errors and
// reports them through warnInvalid; readPort adds a range check on top of readInt.
const char* const CONFIGURATION_FILE_NAME = "vantorel.properties";

void warnInvalid(const Poco::Util::AbstractConfiguration& config, const std::string& key, const std::string& fallback)
{
    // The raw text is fetched because expanding a broken "${...}" reference would throw again,
    // this time out of the caller's catch block.
    poco_warning_f3(getLogger(), "Configuration value %s = \"%s\" is not valid, using %s", key,
                    config.getRawString(key, ""), fallback);
}

}

std::string configurationFilePath()
{
    // Built anew on each call, so the result follows a later setProductDirectory.
    return FileUtils::join(FileUtils::getLibraryDirectory(), CONFIGURATION_FILE_NAME);
}

Poco::AutoPtr<Poco::Util::AbstractConfiguration> loadConfiguration()
{
    Poco::AutoPtr<Poco::Util::PropertyFileConfiguration> config(new Poco::Util::PropertyFileConfiguration);
    // A missing or unreadable file means every key takes its default; only
    // a file that is there but cannot be read is worth a line.
    try
    {
        PropertiesFile::load(*config, configurationFilePath());
    }
    catch (const Poco::FileNotFoundException&)
    {
    }
    catch (const Poco::Exception& e)
    {
        poco_error_f1(getLogger(), "Error: Loading configuration file %s", e.displayText());
    }
    return config;
}

int readInt(const Poco::Util::AbstractConfiguration& config, const std::string& key, int defaultValue)
{
    try
    {
        // A missing key returns defaultValue without a warning; only a text that does not parse,
        // such as "abc", throws.
        return config.getInt(key, defaultValue);
    }
    catch (const Poco::Exception&)
    {
        warnInvalid(config, key, std::to_string(defaultValue));
        return defaultValue;
    }
}

bool readBool(const Poco::Util::AbstractConfiguration& config, const std::string& key, bool defaultValue)
{
    try
    {
        return config.getBool(key, defaultValue);
    }
    catch (const Poco::Exception&)
    {
        warnInvalid(config, key, defaultValue ? "true" : "false");
        return defaultValue;
    }
}

std::string readString(const Poco::Util::AbstractConfiguration& config, const std::string& key,
                       const std::string& defaultValue)
{
    try
    {
        return config.getString(key, defaultValue);
    }
    catch (const Poco::Exception&)
    {
        // Only a broken "${...}" reference can make this throw.
        warnInvalid(config, key, defaultValue);
        return defaultValue;
    }
}

int readPort(const Poco::Util::AbstractConfiguration& config, const std::string& key, int defaultPort)
{
    const int port = readInt(config, key, defaultPort);
    // 70000 parses as an int, so it is caught only here and gives defaultPort. "abc" has already
    // become defaultPort in readInt, with its warning logged there.
    if (port < 1 || port > 65535)
    {
        warnInvalid(config, key, std::to_string(defaultPort));
        return defaultPort;
    }
    return port;
}

} }
