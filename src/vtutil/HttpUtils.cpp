#include "vtutil/HttpUtils.h"

#include "vtutil/TrustedAuthorities.h"

#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPSClientSession.h>

namespace vt { namespace util {

namespace {

Poco::Net::Context::Ptr newClientContext()
{
    // VERIFY_STRICT, because VERIFY_RELAXED skips the host-name check for
    // local hosts. Default CAs are loaded so SSL_CERT_FILE is honoured; the
    // distribution's own bundle is added, wherever it keeps it.
    return new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, "", "", TrustedAuthorities::systemBundle(),
                                  Poco::Net::Context::VERIFY_STRICT, 9, true,
                                  "ALL:!ADH:!LOW:!EXP:!MD5:@STRENGTH");
}

Poco::SharedPtr<Poco::Net::HTTPClientSession> newSession(const Poco::URI& address)
{
    if (address.getScheme() == "https")
    {
        return new Poco::Net::HTTPSClientSession(address.getHost(), address.getPort(), newClientContext());
    }
    return new Poco::Net::HTTPClientSession(address.getHost(), address.getPort());
}

}

Poco::SharedPtr<Poco::Net::HTTPClientSession> HttpUtils::sendGetRequest(const Poco::URI& address)
{
    Poco::SharedPtr<Poco::Net::HTTPClientSession> session = newSession(address);
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, address.getPath(),
                                   Poco::Net::HTTPMessage::HTTP_1_1);
    request.setHost(address.getHost());
    session->sendRequest(request);
    return session;
}

} }
