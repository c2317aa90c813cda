#pragma once

#include <Poco/Net/SocketAddress.h>

#include <functional>
#include <string>

namespace vt { namespace util {

class RequestLimit;

/// Looks a server's address up within a request's limit. The system's
/// resolver cannot be interrupted and may wait on an unreachable name server
/// far longer than a request may take; the lookup therefore runs on a thread
/// of its own that is left to finish by itself when the limit ends first.
/// No instances.
class AddressLookup
{
public:
    AddressLookup() = delete;

    /// The address of host and port. Throws Poco::TimeoutException when the
    /// limit ends (deadline or abort()) before the answer, and what the
    /// lookup throws (Poco::Net::HostNotFoundException and the like).
    static Poco::Net::SocketAddress resolve(const std::string& host, Poco::UInt16 port, const RequestLimit& limit);

    /// As above with the lookup given.
    static Poco::Net::SocketAddress resolve(const std::function<Poco::Net::SocketAddress()>& lookup,
                                            const RequestLimit& limit);
};

} }
