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
/// connection in the middle of its TLS handshake.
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

private:
    void acceptLoop();
    void relay(Poco::Net::StreamSocket client);

    const int serverPort;
    const int passedConnections;
    Poco::Net::ServerSocket listener;
    std::atomic<bool> stopping{false};
    std::atomic<int> droppedCount{0};
    std::vector<std::thread> relays;
    std::thread acceptor;
};

} }
