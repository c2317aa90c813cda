// Reads property files whole and parses them from memory.
#include "vtutil/PropertiesFile.h"

#include "vtutil/FileDescriptor.h"

#include <Poco/Exception.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vt { namespace util {

namespace {

std::string lastError()
{
    // Call it directly after the failed system call, since a later call may overwrite errno.
    return std::strerror(errno);
}

}

std::string PropertiesFile::readWhole(const std::string& path, std::size_t maxSize)
{
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.isOpen())
    {
        if (errno == ENOENT) throw Poco::FileNotFoundException(path);
        throw Poco::OpenFileException(path, lastError());
    }
    struct stat status;
    if (::fstat(file.get(), &status) != 0) throw Poco::ReadFileException(path, lastError());
    if (S_ISDIR(status.st_mode)) throw Poco::OpenFileException(path, "it is a folder");
    if (!S_ISREG(status.st_mode)) throw Poco::OpenFileException(path, "it is not a regular file");

    std::string content;
    char buffer[4096];
    for (;;)
    {
        const ssize_t count = ::read(file.get(), buffer, sizeof(buffer));
        if (count < 0)
        {
            if (errno == EINTR) continue;
            throw Poco::ReadFileException(path, lastError());
        }
        if (count == 0) return content;
        if (content.size() + static_cast<std::size_t>(count) > maxSize)
        {
            throw Poco::DataFormatException(path, "larger than " + std::to_string(maxSize) + " bytes");
        }
        content.append(buffer, static_cast<std::size_t>(count));
    }
}

void PropertiesFile::load(Poco::Util::PropertyFileConfiguration& config, const std::string& path)
{
    // A failed read throws before the parser runs, leaving config untouched.
    std::istringstream in(readWhole(path));
    config.load(in);
}

} }
