// Serves a folder over HTTPS on 127.0.0.1 until SIGINT or SIGTERM, the way the
// update server does: /api and /sw/00-updates/<name> -> <root>/<name>.
//
//   vt_test_server --root DIR [--port N] [--cert FILE --key FILE] [--slow-ms N]
//                  [--stall-at BYTES] [--count-sent NAME]
//
// Prints "address https://127.0.0.1:PORT" and "port PORT" once it listens.
// Without --cert/--key it makes a test authority and prints "authority FILE"
// (the CA certificate a client must trust, e.g. through SSL_CERT_FILE).
// --slow-ms pauses that long after every 4 KiB of a file, so a download can be watched.
// --stall-at makes the first reply that reaches that offset of a file send
// nothing more, and prints "stalled" when it does (a link that dies while a
// transfer runs). --count-sent prints "sent NAME BYTES" on stopping: the body
// bytes sent for /sw/00-updates/NAME over all its requests.

#include "support/TestAuthority.h"
#include "support/TestHttpsServer.h"

#include <Poco/Exception.h>
#include <Poco/NumberParser.h>

#include <csignal>
#include <iostream>
#include <string>

namespace {

int usage(const std::string& problem)
{
    std::cerr << problem << "\nusage: vt_test_server --root DIR [--port N] [--cert FILE --key FILE] [--slow-ms N]"
                 " [--stall-at BYTES] [--count-sent NAME]\n";
    return 2;
}

}

int main(int argc, char** argv)
{
    std::string root, certificate, key, countedName;
    int port = 0;
    int slowMs = 0;
    Poco::Int64 stallAt = -1;
    for (int i = 1; i < argc; ++i)
    {
        const std::string option = argv[i];
        if (i + 1 >= argc) return usage("missing value for " + option);
        const std::string value = argv[++i];
        if (option == "--root") root = value;
        else if (option == "--cert") certificate = value;
        else if (option == "--key") key = value;
        else if (option == "--port")
        {
            if (!Poco::NumberParser::tryParse(value, port) || port < 0 || port > 65535)
                return usage("bad port " + value);
        }
        else if (option == "--stall-at")
        {
            if (!Poco::NumberParser::tryParse64(value, stallAt) || stallAt <= 0) return usage("bad offset " + value);
        }
        else if (option == "--count-sent") countedName = value;
        else if (option == "--slow-ms")
        {
            if (!Poco::NumberParser::tryParse(value, slowMs) || slowMs < 0) return usage("bad delay " + value);
        }
        else return usage("unknown option " + option);
    }
    if (root.empty()) return usage("--root is required");
    if (certificate.empty() != key.empty()) return usage("--cert and --key go together");

    // Wait for the signals in main only: block them before any server thread exists.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    try
    {
        std::string authority;
        if (certificate.empty())
        {
            const vt::test::TestAuthority& testAuthority = vt::test::TestAuthority::instance();
            certificate = testAuthority.serverCertificate();
            key = testAuthority.serverKey();
            authority = testAuthority.authorityCertificate();
        }
        vt::test::TestHttpsServer server(root, certificate, key, port);
        if (slowMs > 0)
        {
            server.setBehaviour(vt::test::TestHttpsServer::Behaviour::SlowBody);
            server.setSlowBodyDelayMs(slowMs);
        }
        if (stallAt > 0) server.stallAt(stallAt);
        std::cout << "address " << server.baseAddress() << "\nport " << server.port() << "\n";
        if (!authority.empty()) std::cout << "authority " << authority << "\n";
        std::cout << std::flush;

        if (stallAt > 0)
        {
            // Told once, as soon as it happens; a stop signal ends the watch.
            timespec poll{0, 20 * 1000 * 1000};
            while (!server.stalledAtOffset() && sigtimedwait(&stopSignals, nullptr, &poll) < 0) {}
            if (!server.stalledAtOffset()) return 0;
            std::cout << "stalled" << std::endl;
        }
        int received = 0;
        sigwait(&stopSignals, &received);
        if (!countedName.empty())
            std::cout << "sent " << countedName << " " << server.bytesSent("/sw/00-updates/" + countedName) << std::endl;
    }
    catch (const Poco::Exception& e)
    {
        std::cerr << "vt_test_server: " << e.displayText() << "\n";
        return 1;
    }
    return 0;
}
