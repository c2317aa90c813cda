/*
 * Runs a real nginx as a child process on a free local port, with its configuration, logs and
 * temporary files in one folder that goes with the object. Both constructors choose the folder and
 * port first, then share start, which writes the configuration, launches nginx and waits until the
 * port accepts. Tests then read the access log to see what was requested; settledAccessLog adds a
 * marker request to know that the earlier lines have been written.
 */
#include "support/NginxServer.h"

#include "support/FreePort.h"
#include "support/ProgramDrive.h"
#include "support/TestAuthority.h"
#include "support/WaitUntil.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/TemporaryFile.h>

#include <atomic>
#include <stdexcept>

namespace vt { namespace test {

namespace {

// Also bounds the wait for the marker line in settledAccessLog.
const int START_TIMEOUT_MS = 20000;

// Tries a bare TCP connect for up to a second, with no TLS handshake; it shows that something
// listens on the port, not that it is nginx.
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

// The paths are inserted unquoted, so they must hold no spaces or semicolons. The log format puts
// the request line first, which settledAccessLog relies on when it searches for its marker.
// Setting max_ranges to 0 turns range support off.
std::string NginxServer::configuration(const std::string& dir, const std::string& root, int port,
                                       const std::string& certificate, const std::string& key,
                                       bool honourRanges)
{
    // One process, which the test's kill ends whole; the maker's server runs nginx's usual master and workers.
    return "master_process off;\n"
           "pid " + dir + "/nginx.pid;\n"
           "error_log " + dir + "/error.log;\n"
           "events { worker_connections 64; }\n"
           "http {\n"
           "    log_format update '$request $status $body_bytes_sent';\n"
           "    access_log " + dir + "/access.log update;\n"
           "    client_body_temp_path " + dir + "/temp/body;\n"
           "    proxy_temp_path " + dir + "/temp/proxy;\n"
           "    fastcgi_temp_path " + dir + "/temp/fastcgi;\n"
           "    uwsgi_temp_path " + dir + "/temp/uwsgi;\n"
           "    scgi_temp_path " + dir + "/temp/scgi;\n"
           "    default_type application/octet-stream;\n"
           "    server {\n"
           "        listen 127.0.0.1:" + std::to_string(port) + " ssl;\n"
           "        ssl_certificate " + certificate + ";\n"
           "        ssl_certificate_key " + key + ";\n"
           "        root " + root + ";\n" +
           (honourRanges ? "" : "        max_ranges 0;\n") +
           "        location = /api { default_type application/xml; }\n"
           "    }\n"
           "}\n";
}

NginxServer::NginxServer(): folder(Poco::TemporaryFile::tempName())
{
    Poco::File(updatesFolder()).createDirectories();
    // The port must be known before the API reply is written, because baseAddress contains it.
    serverPort = freePort();
    nameUpdatesAt(baseAddress());
    start(folder + "/tree", true);
}

// The folder made here holds just nginx's own files; root stays outside the cleanup. updatesFolder
// and nameUpdatesAt refer to the tree of the other constructor, which is not created here.
NginxServer::NginxServer(const std::string& root, bool honourRanges): folder(Poco::TemporaryFile::tempName())
{
    Poco::File(folder).createDirectories();
    serverPort = freePort();
    start(root, honourRanges);
}

void NginxServer::start(const std::string& root, bool honourRanges)
{
    // nginx creates the last level of each temporary path itself but not its parent, so the parent
    // has to exist.
    Poco::File(folder + "/temp").createDirectories();
    const TestAuthority& authority = TestAuthority::instance();
    writeFile(folder + "/nginx.conf", configuration(folder, root, serverPort, authority.serverCertificate(),
                                                    authority.serverKey(), honourRanges));
    // -e: nginx logs into its own folder from the start, before it has read the configuration.
    process.reset(new ChildProcess("/usr/sbin/nginx", {"-p", folder, "-e", folder + "/error.log", "-c",
                                                       folder + "/nginx.conf", "-g", "daemon off;"}));
    // The wait also ends when nginx exits, so a bad configuration fails at once instead of after
    // the timeout. Asking running() again covers a port on which another program accepts while
    // nginx has died.
    if (!waitUntil([&] { return accepts(serverPort) || !process->running(); }, START_TIMEOUT_MS) || !process->running())
    {
        // The error log is read before its folder is removed. The cleanup is done here because the
        // destructor does not run when a constructor throws.
        const std::string output = process->output() + readWholeFile(folder + "/error.log");
        process.reset();
        Poco::File(folder).remove(true);
        // The text alone: a test shows what() of what reaches it.
        throw std::runtime_error("nginx did not start: " + output);
    }
}

NginxServer::~NginxServer()
{
    // The process goes first, since its logs lie in the folder removed next.
    process.reset();
    try
    {
        Poco::File(folder).remove(true);
    }
    catch (const Poco::Exception&)
    {
        // A folder left in the temporary folder harms nothing.
    }
}

std::string NginxServer::baseAddress() const
{
    return "https://127.0.0.1:" + std::to_string(serverPort);
}

void NginxServer::nameUpdatesAt(const std::string& base)
{
    // base is written without XML escaping, so it must not contain characters such as & or <.
    writeFile(folder + "/tree/api", "<update><url>" + base + "</url><bucket>sw</bucket><folder>00-updates</folder></update>");
}

std::string NginxServer::updatesFolder() const
{
    return folder + "/tree/sw/00-updates";
}

std::string NginxServer::accessLog() const
{
    return readWholeFile(folder + "/access.log");
}

std::string NginxServer::settledAccessLog() const
{
    // The counter is shared by all servers in the process, so no two calls use the same marker.
    static std::atomic<int> marks{0};
    const std::string mark = "/settled-" + std::to_string(++marks);
    // Plain HTTP on the TLS port: nginx answers 400 at once and logs the request line.
    Poco::Net::StreamSocket socket;
    socket.connect(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(serverPort)), Poco::Timespan(5, 0));
    socket.setReceiveTimeout(Poco::Timespan(5, 0));
    const std::string request = "GET " + mark + " HTTP/1.0\r\n\r\n";
    socket.sendBytes(request.data(), static_cast<int>(request.size()));
    char reply[512];
    // Reads until nginx closes the connection; if nothing arrives for five seconds, receiveBytes
    // throws Poco::TimeoutException.
    while (socket.receiveBytes(reply, sizeof reply) > 0) {}
    // The space at the end keeps /settled-1 from matching the line of /settled-10.
    const std::string logged = "GET " + mark + " ";
    if (!waitUntil([&] { return accessLog().find(logged) != std::string::npos; }, START_TIMEOUT_MS))
    {
        throw Poco::TimeoutException("nginx did not log the request " + mark);
    }
    return accessLog();
}

} }
