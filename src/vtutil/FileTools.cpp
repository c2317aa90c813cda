// Single-call reads and digests of one file or folder.
#include "vtutil/FileTools.h"

#include "vtutil/Logging.h"
#include "vtutil/ProcessLauncher.h"

#include <Poco/Crypto/DigestEngine.h>
#include <Poco/DigestEngine.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Path.h>
#include <Poco/StreamCopier.h>

#include <fstream>
#include <sstream>
#include <vector>

namespace vt { namespace util {

namespace {

// Large reads: each system call costs microseconds, so big files hash faster in big blocks.
const std::size_t DIGEST_BUFFER_SIZE = 256 * 1024;

}

std::string FileTools::readFile(const std::string& path)
{
    if (!Poco::File(path).exists()) return "";
    std::ifstream in(path, std::ios::binary);
    if (!in) return "";
    std::ostringstream content;
    Poco::StreamCopier::copyStream(in, content);
    return content.str();
}

std::string FileTools::md5OfFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return "";
    // OpenSSL's MD5 is faster than POCO's own; large reads bypass the stream's buffer.
    Poco::Crypto::DigestEngine engine("MD5");
    std::vector<char> buffer(DIGEST_BUFFER_SIZE);
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0)
    {
        engine.update(buffer.data(), static_cast<std::size_t>(in.gcount()));
    }
    // A read that failed before the end (a folder, an I/O error) has no digest.
    if (in.bad() || !in.eof()) return "";
    return Poco::DigestEngine::digestToHex(engine.digest());
}

void FileTools::makeHidden(const std::string& path)
{
    try
    {
        Poco::Path absolute(path);
        absolute.makeAbsolute();
        ProcessLauncher::reapInBackground(ProcessLauncher::start("fatattr", {"+h", absolute.toString()}));
    }
    catch (const ProgramNotStartedException&)
    {
        // No fatattr: the drive is not one that needs it, or the system lacks it.
    }
    catch (const Poco::Exception& e)
    {
        poco_warning_f2(getLogger(), "Error making file %s hidden: %s", path, e.displayText());
    }
}

} }
