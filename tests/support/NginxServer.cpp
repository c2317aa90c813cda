#include "support/NginxServer.h"

#include "support/FreePort.h"
#include "support/TestAuthority.h"
#include "support/WaitUntil.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/FileStream.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

namespace vt { namespace test {

namespace {

bool accepts(int port)
{
    try
    {
        Poco::Net::StreamSocket socket;
        socket.connect(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(port)), Poco::Timespan(1, 0));
        return true;
    }
    catch (const Poco::Exception&)
    {
        return false;
    }
}

}

NginxServer::NginxServer(const std::string& root, bool honourRanges)
{
    const TestAuthority& authority = TestAuthority::instance();
    Poco::File(folder.path()).createDirectories();
    const std::string dir = folder.path();
    port = freePort();
    {
        Poco::FileOutputStream config(dir + "/nginx.conf");
        // One process as the test's own user: it reads what the test wrote.
        config << "master_process off;\n"
                  "daemon off;\n"
                  "pid " << dir << "/nginx.pid;\n"
                  "error_log " << dir << "/error.log;\n"
                  "events { worker_connections 64; }\n"
                  "http {\n"
                  "  access_log " << dir << "/access.log;\n"
                  "  client_body_temp_path " << dir << "/body;\n"
                  "  proxy_temp_path " << dir << "/proxy;\n"
                  "  fastcgi_temp_path " << dir << "/fastcgi;\n"
                  "  uwsgi_temp_path " << dir << "/uwsgi;\n"
                  "  scgi_temp_path " << dir << "/scgi;\n"
                  "  default_type application/octet-stream;\n"
                  "  server {\n"
                  "    listen 127.0.0.1:" << port << " ssl;\n"
                  "    ssl_certificate " << authority.serverCertificate() << ";\n"
                  "    ssl_certificate_key " << authority.serverKey() << ";\n"
                  "    root " << root << ";\n"
               << (honourRanges ? "" : "    max_ranges 0;\n")
               << "    location = /api { default_type application/xml; }\n"
                  "  }\n"
                  "}\n";
    }
    process = std::make_unique<ChildProcess>("nginx", std::vector<std::string>{"-p", dir, "-e", dir + "/error.log", "-c", dir + "/nginx.conf"});
    if (!waitUntil([this] { return accepts(port) || !process->running(); }, 30000) || !process->running())
        throw Poco::IOException("nginx did not start", process->output());
}

NginxServer::~NginxServer()
{
    process->kill();
}

std::string NginxServer::baseAddress() const
{
    return "https://127.0.0.1:" + std::to_string(port);
}

} }
