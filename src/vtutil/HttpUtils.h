#pragma once

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/SharedPtr.h>
#include <Poco/URI.h>

namespace vt { namespace util {

/// Opens HTTP and HTTPS exchanges with the program's TLS settings. No instances.
class HttpUtils
{
public:
    HttpUtils() = delete;

    /// Opens a session for the address (HTTPS when the scheme is "https", plain
    /// HTTP otherwise) and sends "GET <path> HTTP/1.1" with only the Host header
    /// set by us. The caller receives the response on the returned session and
    /// must hold it while reading the body. HTTPS servers must present a
    /// certificate that chains to a trusted authority and names the host.
    /// Throws Poco::Exception on any network or TLS failure.
    static Poco::SharedPtr<Poco::Net::HTTPClientSession> sendGetRequest(const Poco::URI& address);
};

} }
