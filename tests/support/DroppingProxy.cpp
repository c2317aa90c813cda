#include "support/DroppingProxy.h"

#include <Poco/Exception.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>

namespace vt { namespace test {

namespace {

/// How often the threads look whether the proxy is stopping.
const Poco::Timespan POLL_INTERVAL(0, 50000);

/// Copies what is waiting on one socket to the other; false once either side is done.
bool pass(Poco::Net::StreamSocket& from, Poco::Net::StreamSocket& to)
{
    char buffer[16384];
    const int n = from.receiveBytes(buffer, sizeof(buffer));
    if (n <= 0) return false;
    to.sendBytes(buffer, n);
    return true;
}

}

DroppingProxy::DroppingProxy(int serverPort, int passedConnections):
    serverPort(serverPort),
    passedConnections(passedConnections),
    listener(Poco::Net::SocketAddress("127.0.0.1", 0))
{
    acceptor = std::thread([this] { acceptLoop(); });
}

DroppingProxy::~DroppingProxy()
{
    // The flag comes first, or the join would never return. The acceptor is joined before the
    // relays because it adds to their list.
    stopping = true;
    acceptor.join();
    for (auto& relayThread : relays) relayThread.join();
}

std::string DroppingProxy::baseAddress() const
{
    // TLS passes through unread, so the https is the server's own.
    return "https://127.0.0.1:" + std::to_string(listener.address().port());
}

void DroppingProxy::acceptLoop()
{
    int accepted = 0;
    while (!stopping)
    {
        try
        {
            if (!listener.poll(POLL_INTERVAL, Poco::Net::Socket::SELECT_READ)) continue;
            Poco::Net::StreamSocket client = listener.acceptConnection();
            if (++accepted > passedConnections)
            {
                client.close();
                ++droppedCount;
                continue;
            }
            relays.emplace_back([this, client] { relay(client); });
        }
        catch (const Poco::Exception&)
        {
            // A client that went away while it was accepted: wait for the next.
        }
    }
}

void DroppingProxy::limitReplies(std::size_t bytes, AtLimit what)
{
    atLimit = what;
    // Set after the action, because a relay reads the action once it has met a limit. A limit of 0
    // passes everything.
    limit = bytes;
}

void DroppingProxy::relay(Poco::Net::StreamSocket client)
{
    try
    {
        Poco::Net::StreamSocket server(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(serverPort)));
        bool open = true;
        bool stalled = false;
        std::size_t fromServer = 0;
        while (open && !stopping)
        {
            // select leaves only the ready sockets in its lists, so they are filled anew each
            // round.
            Poco::Net::Socket::SocketList readable{client, server}, writable, failed;
            if (Poco::Net::Socket::select(readable, writable, failed, POLL_INTERVAL) == 0) continue;
            for (auto& socket : readable)
            {
                if (!open) break;
                Poco::Net::StreamSocket from(socket);
                if (socket == client)
                {
                    open = pass(from, server);
                    continue;
                }
                char buffer[16384];
                const int n = from.receiveBytes(buffer, sizeof(buffer));
                if (n <= 0)
                {
                    open = false;
                    continue;
                }
                // Once stalled, replies are read and dropped: the client sees an open but silent
                // connection.
                if (stalled) continue;
                std::size_t passing = static_cast<std::size_t>(n);
                const std::size_t bound = limit;
                // Bytes are counted per connection, but limitMet is shared, so only the first
                // connection to reach the limit is stopped. With a limit of 20000 and 16384 bytes
                // passed, a read of 5000 sends 3616 more.
                bool reached = bound > 0 && fromServer + passing >= bound && !limitMet.exchange(true);
                if (reached) passing = bound - fromServer;
                if (passing > 0) client.sendBytes(buffer, static_cast<int>(passing));
                fromServer += passing;
                if (!reached) continue;
                if (atLimit == AtLimit::CUT) open = false;
                else stalled = true;
            }
        }
        server.close();
    }
    catch (const Poco::Exception&)
    {
        // Either side gone: the relay ends with it.
    }
    client.close();
}

} }
