// Keeps the log file to a size a stick can carry, with one older copy.
#include "vtutil/LogFileLimit.h"

#include "vtutil/storage/FileOperations.h"

#include <Poco/Exception.h>

#include <sys/stat.h>

#include <fstream>
#include <vector>

namespace vt { namespace util {

std::string LogFileLimit::olderCopy(const std::string& logFile)
{
    return logFile + ".1";
}

std::string LogFileLimit::makeWay(const std::string& logFile, Poco::UInt64 limit)
{
    struct stat status = {};
    if (::lstat(logFile.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return "";
    const Poco::UInt64 size = static_cast<Poco::UInt64>(status.st_size);
    if (size < limit) return "";
    try
    {
        // The newest lines, from the first one that starts within the limit.
        std::ifstream in(logFile, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(size - limit));
        std::vector<char> newest(static_cast<std::size_t>(limit));
        in.read(newest.data(), static_cast<std::streamsize>(newest.size()));
        if (!in) throw Poco::ReadFileException("Cannot read the log file", logFile);
        std::size_t first = 0;
        if (size > limit)
        {
            while (first < newest.size() && newest[first] != '\n') ++first;
            first = first < newest.size() ? first + 1 : 0;
        }

        FileOperations files;
        const std::string older = olderCopy(logFile);
        files.removeKeepingSpaceUntilFlushed({older});
        files.writeFile(older, [&](std::ostream& out) {
            out.write(newest.data() + first, static_cast<std::streamsize>(newest.size() - first));
        });
        files.sync(older);
        // Only once the copy is on the drive does the log file go.
        files.removeKeepingSpaceUntilFlushed({logFile});
        return "";
    }
    catch (const Poco::Exception& e)
    {
        return e.displayText();
    }
    catch (const std::exception& e)
    {
        return e.what();
    }
}

} }
