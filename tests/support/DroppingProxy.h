#pragma once

#include <Poco/Net/ServerSocket.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace vt { namespace test {

/// A TCP relay on 127.0.0.1 in front of a local server: it passes the first
/// connections through unchanged and closes every later one as soon as it is
/// accepted, before a byte is exchanged, as a server does that drops a
/// connection in the middle of its TLS handshake. With limitReplies, it also
/// cuts or stalls one reply part-way, as a link does that dies.
class DroppingProxy
{
public:
    /// Relays to 127.0.0.1:serverPort; connections after the first
    /// passedConnections are dropped. Throws Poco::Exception when it cannot listen.
    DroppingProxy(int serverPort, int passedConnections);
    /// Stops accepting and waits for the relays in progress.
    ~DroppingProxy();

    DroppingProxy(const DroppingProxy&) = delete;
    DroppingProxy& operator=(const DroppingProxy&) = delete;

    /// "https://127.0.0.1:PORT".
    std::string baseAddress() const;
    /// Connections dropped so far.
    int dropped() const { return droppedCount; }

    /// What becomes of the connection that first brings limitReplies' bytes.
    enum class AtLimit
    {
        CUT,   ///< it is closed there
        STALL  ///< nothing more of the server's passes, until the client closes it
    };
    /// The first relayed connection on which the server's bytes reach bytes
    /// gets only those, then is cut or stalled; later ones pass whole.
    void limitReplies(std::size_t bytes, AtLimit what);
    /// True once a connection met the limit.
    bool limitReached() const { return limitMet; }

private:
    void acceptLoop();
    void relay(Poco::Net::StreamSocket client);

    const int serverPort;
    const int passedConnections;
    Poco::Net::ServerSocket listener;
    std::atomic<bool> stopping{false};
    std::atomic<int> droppedCount{0};
    std::atomic<std::size_t> limit{0};
    std::atomic<AtLimit> atLimit{AtLimit::CUT};
    std::atomic<bool> limitMet{false};
    std::vector<std::thread> relays;
    std::thread acceptor;
};

} }
