#pragma once

#include <memory>

namespace Poco { namespace Net { class ServerSocket; } }

namespace vt { namespace util {

/// Marks a running program by holding a TCP port: whoever binds the port is
/// the only instance. The socket is bound on all IPv4 interfaces, without
/// address reuse, and never listens.
class ApplicationInstance
{
public:
    /// Tries to bind port at once. A failed bind is not an error: the guard is
    /// then simply not acquired. Never throws.
    explicit ApplicationInstance(int port);
    virtual ~ApplicationInstance();

    ApplicationInstance(const ApplicationInstance&) = delete;
    ApplicationInstance& operator=(const ApplicationInstance&) = delete;

    /// Whether this object holds the port.
    bool isAcquired() const;
    /// Frees the port; a second call does nothing.
    void release();
    /// The guard's port.
    int getPort() const { return port; }

private:
    int port;
    std::unique_ptr<Poco::Net::ServerSocket> socket;
};

} }
