#include "vtutil/FileCopy.h"

#include <Poco/Exception.h>
#include <Poco/FileStream.h>
#include <Poco/StreamCopier.h>

#include <sys/stat.h>

namespace vt { namespace util {

namespace {

const std::size_t COPY_BUFFER_SIZE = 65536;

}

void FileCopy::copyFile(const std::string& source, const std::string& destination)
{
    struct stat status = {};
    if (::stat(source.c_str(), &status) != 0) throw Poco::FileNotFoundException(source);

    Poco::FileInputStream in(source, std::ios::binary);
    Poco::FileOutputStream out(destination, std::ios::binary | std::ios::trunc);
    Poco::StreamCopier::copyStream64(in, out, COPY_BUFFER_SIZE);
    if (in.bad()) throw Poco::ReadFileException(source);
    out.close();
    if (!out.good()) throw Poco::WriteFileException(destination);

    if (::chmod(destination.c_str(), status.st_mode & 07777) != 0) throw Poco::FileAccessDeniedException(destination);
}

} }
