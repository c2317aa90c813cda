// Opens HTTP and HTTPS exchanges with the program's TLS settings.
#include "vtutil/transport/HttpUtils.h"

#include "vtutil/VersionNumber.h"

#include "vtutil/transport/AddressLookup.h"
#include "vtutil/transport/RequestLimit.h"
#include "vtutil/transport/TrustedAuthorities.h"

#include <Poco/Environment.h>
#include <Poco/Exception.h>
#include <Poco/Net/SSLException.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPSClientSession.h>

#include <mutex>

namespace vt { namespace util {

namespace {

/// What decides which authorities a context trusts.
std::string trustSettings()
{
    return Poco::Environment::get("SSL_CERT_FILE", "") + '\n' + Poco::Environment::get("SSL_CERT_DIR", "") + '\n' +
           TrustedAuthorities::systemBundle();
}

/// A session over a connection made here within the time left, so that the
/// connection exists (and can be shut down) before the TLS handshake starts.
Poco::SharedPtr<Poco::Net::HTTPClientSession> newConnectedSession(const Poco::URI& address, const RequestLimit& limit)
{
    const Poco::Net::SocketAddress where = AddressLookup::resolve(address.getHost(), address.getPort(), limit);
    const Poco::Timespan timeout = limit.remaining();
    if (timeout <= 0) throw Poco::TimeoutException("Network request ended before it was sent", address.toString());
    // The session shares the socket, which is connected only once the session
    // holds it: a session refuses a socket that is connected already.
    Poco::SharedPtr<Poco::Net::HTTPClientSession> session;
    Poco::Net::StreamSocket socket;
    if (address.getScheme() == "https")
    {
        Poco::Net::SecureStreamSocket secure(HttpUtils::clientContext());
        secure.setPeerHostName(address.getHost());
        // The handshake, with its certificate check, is made once the
        // request's limit holds the connection (completeHandshake).
        secure.setLazyHandshake(true);
        session = new Poco::Net::HTTPSClientSession(secure);
        socket = secure;
    }
    else
    {
        session = new Poco::Net::HTTPClientSession(socket);
    }
    socket.connect(where, timeout);
    socket.setReceiveTimeout(timeout);
    socket.setSendTimeout(timeout);
    return session;
}

/// The TLS handshake and the certificate check of an https session, made
/// now so that a server that drops the connection in it fails the request
/// here, before anything is written or any file opened for the reply. The
/// request's limit is attached by then: it bounds the handshake and a cancel ends it.
void completeHandshake(Poco::Net::HTTPClientSession& session, const Poco::URI& address)
{
    if (address.getScheme() != "https") return;
    Poco::Net::SecureStreamSocket secure(session.socket());
    if (secure.completeHandshake() != 1)
    {
        throw Poco::Net::SSLConnectionUnexpectedlyClosedException("TLS handshake not completed", address.getHost());
    }
    secure.verifyPeerCertificate();
}

std::string readWholeBody(std::istream& body, std::size_t maxSize)
{
    std::string text;
    char buffer[4096];
    while (body.read(buffer, sizeof(buffer)) || body.gcount() > 0)
    {
        text.append(buffer, static_cast<std::size_t>(body.gcount()));
        if (text.size() > maxSize)
        {
            throw Poco::DataFormatException("Reply larger than " + std::to_string(maxSize) + " bytes");
        }
    }
    if (body.bad()) throw Poco::IOException("Reply cut off after " + std::to_string(text.size()) + " bytes");
    return text;
}

void sendGet(Poco::Net::HTTPClientSession& session, const Poco::URI& address,
             const Poco::Net::NameValueCollection& headers)
{
    // The path as sent is encoded again: Poco::URI keeps it decoded, and a
    // space or a byte outside ASCII in a package's name is no request line.
    std::string target;
    Poco::URI::encode(address.getPath(), "?#", target);
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, target, Poco::Net::HTTPMessage::HTTP_1_1);
    // With the port unless it is the scheme's own, as a virtual host on another port expects.
    const std::string host = address.getHost().find(':') == std::string::npos ? address.getHost()
                                                                               : "[" + address.getHost() + "]";
    const unsigned short ownPort = address.getScheme() == "https" ? 443 : 80;
    request.setHost(address.getPort() == ownPort ? host : host + ":" + std::to_string(address.getPort()));
    // Hosts and CDNs commonly refuse requests that carry none.
    static const std::string userAgent = "vtbootstrap/" + PROGRAM_VERSION.toString() + " ("
                                         + Poco::Environment::osName() + " " + Poco::Environment::osArchitecture() + ")";
    request.set("User-Agent", userAgent);
    for (const auto& header : headers) request.set(header.first, header.second);
    session.sendRequest(request);
}

}

Poco::SharedPtr<Poco::Net::HTTPClientSession> HttpUtils::sendGetRequest(const Poco::URI& address, RequestLimit& limit,
                                                                         const Poco::Net::NameValueCollection& headers)
{
    if (limit.ended()) throw Poco::TimeoutException("Network request ended before it was sent", address.toString());
    Poco::SharedPtr<Poco::Net::HTTPClientSession> session = newConnectedSession(address, limit);
    limit.attach(session);
    completeHandshake(*session, address);
    sendGet(*session, address, headers);
    return session;
}

Poco::Net::Context::Ptr HttpUtils::clientContext()
{
    static std::mutex guard;
    // Never destroyed: OpenSSL's own clean-up at exit may come first.
    static Poco::Net::Context::Ptr& context = *new Poco::Net::Context::Ptr();
    static std::string madeFor;

    const std::string settings = trustSettings();
    std::lock_guard<std::mutex> lock(guard);
    if (context.isNull() || settings != madeFor)
    {
        // VERIFY_STRICT, because VERIFY_RELAXED skips the host-name check for
        // local hosts. Default CAs are loaded so SSL_CERT_FILE is honoured; the
        // distribution's own bundle is added, wherever it keeps it.
        context = new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, "", "", TrustedAuthorities::systemBundle(),
                                         Poco::Net::Context::VERIFY_STRICT, 9, true,
                                         "ALL:!ADH:!LOW:!EXP:!MD5:@STRENGTH");
        madeFor = settings;
    }
    return context;
}


std::string HttpUtils::readBody(std::istream& body, std::size_t maxSize, const RequestLimit& limit)
{
    std::string text = readWholeBody(body, maxSize);
    if (limit.ended()) throw Poco::TimeoutException("Reply cut off after " + std::to_string(text.size()) + " bytes");
    return text;
}

} }
