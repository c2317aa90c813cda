// The program's one logger and where it writes.
#include "vtutil/Logging.h"

#include "vtutil/Configuration.h"
#include "vtutil/Constants.h"
#include "vtutil/FailSafeChannel.h"
#include "vtutil/FileUtils.h"
#include "vtutil/LogFileLimit.h"
#include "vtutil/PropertiesFile.h"

#include <Poco/ConsoleChannel.h>
#include <Poco/Exception.h>
#include <Poco/FormattingChannel.h>
#include <Poco/PatternFormatter.h>
#include <Poco/SimpleFileChannel.h>
#include <Poco/SplitterChannel.h>
#include <Poco/Util/PropertyFileConfiguration.h>

#include <algorithm>
#include <iostream>

namespace vt { namespace util {

int logLevelFrom(const Poco::Util::AbstractConfiguration& config)
{
    int level = DEFAULT_LOG_LEVEL;
    try
    {
        level = config.getInt(KEY_LOG_LEVEL, DEFAULT_LOG_LEVEL);
    }
    catch (const Poco::Exception&)
    {
        // Not a number: the default, reported once the logger exists.
    }
    // Out-of-range numbers are pulled to the nearest bound, not replaced by the default: 0 gives 1
    // and 12 gives 8.
    return std::clamp(level, 1, 8);
}

std::string logFilePath(const Poco::Util::AbstractConfiguration& config, const std::string& productDirectory)
{
    std::string fileName = DEFAULT_LOG_FILE;
    try
    {
        // The raw read leaves a "${...}" reference in the name unexpanded.
        fileName = config.getRawString(KEY_LOG_FILE, DEFAULT_LOG_FILE);
    }
    catch (...)
    {
    }
    // A directory that already ends in "/" yields a double slash, as in "/p//a.log", which POSIX
    // resolves to the same file.
    return productDirectory + "/" + fileName;
}

Poco::AutoPtr<Poco::Channel> createLogChannel(const std::string& logFile)
{
    // Before the run's first line: the log never grows beyond what a stick carries.
    const std::string problem = LogFileLimit::makeWay(logFile);
    if (!problem.empty()) std::cerr << "Cannot keep the log file small: " << problem << std::endl;

    Poco::AutoPtr<Poco::PatternFormatter> formatter(new Poco::PatternFormatter);
    formatter->setProperty("pattern", LOG_PATTERN);

    Poco::AutoPtr<Poco::Channel> console(new Poco::ConsoleChannel);
    Poco::AutoPtr<Poco::Channel> file(new Poco::SimpleFileChannel(logFile));
    Poco::AutoPtr<Poco::Channel> consoleOut(new Poco::FormattingChannel(formatter, console));
    Poco::AutoPtr<Poco::Channel> fileOut(new Poco::FormattingChannel(formatter, file));

    Poco::AutoPtr<Poco::SplitterChannel> splitter(new Poco::SplitterChannel);
    splitter->addChannel(consoleOut);
    splitter->addChannel(new FailSafeChannel(fileOut.get()));
    return splitter;
}

namespace {

Poco::Logger& buildLogger()
{
    Poco::AutoPtr<Poco::Util::PropertyFileConfiguration> config(new Poco::Util::PropertyFileConfiguration);
    try
    {
        PropertiesFile::load(*config, configurationFilePath());
    }
    catch (...)
    {
        // Missing or unreadable: the defaults apply. The start-up's own
        // reading of the same file reports why.
    }

    // The root channel has to be set before "VT" is first requested, because POCO copies the
    // parent's channel into a logger when it creates it.
    Poco::Logger::root().setChannel(createLogChannel(logFilePath(*config, FileUtils::getProductDirectory())));
    Poco::Logger& logger = Poco::Logger::get("VT");
    logger.setLevel(logLevelFrom(*config));

    try
    {
        config->getInt(KEY_LOG_LEVEL, DEFAULT_LOG_LEVEL);
    }
    catch (const Poco::Exception&)
    {
        poco_warning_f3(logger, "Configuration value %s = \"%s\" is not valid, using %d", std::string(KEY_LOG_LEVEL),
                        config->getRawString(KEY_LOG_LEVEL, ""), DEFAULT_LOG_LEVEL);
    }
    return logger;
}

}

Poco::Logger& getLogger()
{
    // Built on the main thread before any other thread exists; the static
    // initialisation is thread-safe all the same.
    static Poco::Logger& logger = buildLogger();
    return logger;
}

} }
