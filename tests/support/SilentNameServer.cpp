#include "support/SilentNameServer.h"

#include <Poco/File.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/TemporaryFile.h>

#include <fstream>

namespace vt { namespace test {

SilentNameServer::SilentNameServer()
    : socket(Poco::Net::SocketAddress("127.0.0.2", 53), true), configuration(Poco::TemporaryFile::tempName())
{
    // Long waits and many tries: without a bound of its own the lookup would last minutes.
    std::ofstream(configuration) << "nameserver 127.0.0.2\noptions timeout:30 attempts:5\n";
}

SilentNameServer::~SilentNameServer()
{
    try
    {
        Poco::File(configuration).remove();
    }
    catch (const Poco::Exception&)
    {
        // A temporary file left behind harms nothing.
    }
}

std::vector<std::string> SilentNameServer::programSeeingIt(const std::string& program) const
{
    return {"--mount", "--propagation", "private", "sh", "-c",
            "mount --bind \"$0\" /etc/resolv.conf && exec \"$1\"", configuration, program};
}

} }
