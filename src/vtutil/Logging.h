#pragma once

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Logger.h>
#include <Poco/Util/AbstractConfiguration.h>

#include <string>

namespace vt { namespace util {

/// The program's one logger, "VT". The first call builds it: it reads the
/// configuration file for "log_level" and the log file name, and sends every
/// admitted message to the standard error stream and to the log file in the
/// product directory. Call it only after the product directory is set.
/// Never throws; a log file that cannot be written leaves the console alone.
///
/// Call sites check the level before formatting, with POCO's macros:
///     poco_information_f1(getLogger(), "Bootstrap %s", info);
Poco::Logger& getLogger();

/// The line layout of every log message (UTC).
inline constexpr const char* LOG_PATTERN = "%Y-%m-%d %H:%M:%S %I [%q] %t";

/// "log_level" clamped to 1..8; the default 1 when missing or not a number.
int logLevelFrom(const Poco::Util::AbstractConfiguration& config);

/// The log file: the product directory, "/" and the configured file name, taken literally.
std::string logFilePath(const Poco::Util::AbstractConfiguration& config, const std::string& productDirectory);

/// A channel that writes each message as one formatted line to the standard
/// error stream and then appends it to logFile (opened at the first message).
/// A log file that has reached LogFileLimit::LIMIT first makes way for the
/// new run (LogFileLimit). Writing the file never throws: on failure the
/// file is given up.
Poco::AutoPtr<Poco::Channel> createLogChannel(const std::string& logFile);

} }
