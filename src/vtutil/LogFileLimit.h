#pragma once

#include <Poco/Types.h>

#include <string>

namespace vt { namespace util {

/// Keeps the log file to a size a stick can carry. At the start of a run,
/// before its first line, a log file that has reached the limit makes way:
/// its newest lines, up to the limit, become the one older copy (the copy
/// before it goes), and the run starts the log file anew. The two files
/// thus hold at most twice the limit and one run's lines, and a run's own
/// lines are never cut while it runs. Nothing is renamed and each removal
/// keeps its space until its name is gone from the drive (FileOperations):
/// a stick pulled in the middle leaves at worst a short older copy.
class LogFileLimit
{
public:
    static constexpr Poco::UInt64 LIMIT = 1024 * 1024;

    LogFileLimit() = delete;

    /// Makes way as above when logFile has reached limit bytes. Answers why
    /// it could not (the log file then grows on), or an empty text. Never throws.
    static std::string makeWay(const std::string& logFile, Poco::UInt64 limit = LIMIT);
    /// Where the older copy of logFile is kept: its name with ".1" appended.
    static std::string olderCopy(const std::string& logFile);
};

} }
