#pragma once

#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/NameValueCollection.h>
#include <Poco/SharedPtr.h>
#include <Poco/URI.h>

#include <cstddef>
#include <istream>
#include <string>

namespace vt { namespace util {

class RequestLimit;

/// Opens HTTP and HTTPS exchanges with the program's TLS settings. No instances.
class HttpUtils
{
public:
    HttpUtils() = delete;

    /// Opens a session for the address (HTTPS when the scheme is "https", plain
    /// HTTP otherwise) and sends "GET <path> HTTP/1.1", the path percent-encoded,
    /// with only the Host header (with the port unless it is the scheme's own)
    /// and the given headers (a resumed transfer's Range and If-Range) set by
    /// us, bounded by limit: the connection is made within the time
    /// left and attached to the limit before anything is sent, so the
    /// deadline or limit.abort() ends every later wait of the exchange. The
    /// caller receives the response on the returned session and must hold it
    /// and the limit until the body has been read. HTTPS servers must present
    /// a certificate that chains to a trusted authority, is within its dates
    /// and names the host. Throws Poco::TimeoutException when the limit has
    /// already ended, and Poco::Exception on any network or TLS failure.
    static Poco::SharedPtr<Poco::Net::HTTPClientSession> sendGetRequest(
        const Poco::URI& address, RequestLimit& limit,
        const Poco::Net::NameValueCollection& headers = Poco::Net::NameValueCollection());

    /// The TLS client settings every HTTPS exchange uses: made once per run,
    /// since loading the trusted authorities is the costly part of a request,
    /// and made again only when the environment names other authorities.
    /// Throws Poco::Exception when OpenSSL cannot make it.
    static Poco::Net::Context::Ptr clientContext();

    /// The rest of body as text, for an exchange bounded by limit. Throws
    /// Poco::DataFormatException when it is longer than maxSize bytes,
    /// Poco::IOException when the stream fails before its end (a connection
    /// lost or shut down), and Poco::TimeoutException when the limit cut it
    /// off, since a connection shut down mid-body can read like a clean end
    /// (OpenSSL 1.1 reports it so).
    static std::string readBody(std::istream& body, std::size_t maxSize, const RequestLimit& limit);
};

} }
