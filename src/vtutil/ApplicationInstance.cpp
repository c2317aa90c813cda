// One running program per port: held by binding it.
#include "vtutil/ApplicationInstance.h"

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>

namespace vt { namespace util {

ApplicationInstance::ApplicationInstance(int port) : port(port)
{
    try
    {
        auto bound = std::make_unique<Poco::Net::ServerSocket>();
        bound->bind(Poco::Net::SocketAddress(Poco::Net::IPAddress(), static_cast<Poco::UInt16>(port)), false);
        // Stored only after bind() succeeded, so a non-null socket means the port is held.
        socket = std::move(bound);
    }
    catch (...)
    {
        // The port is taken (or no socket could be made): another instance runs.
    }
}

ApplicationInstance::~ApplicationInstance()
{
    release();
}

bool ApplicationInstance::isAcquired() const
{
    return socket != nullptr;
}

void ApplicationInstance::release()
{
    if (socket)
    {
        socket->close();
        socket.reset();
    }
}

} }
