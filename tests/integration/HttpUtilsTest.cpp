/*
 * Runs HttpUtils against real local servers: TestHttpsServer for TLS, and a bare socket for plain
 * HTTP. send() stops once the request is out and serves the tests that expect a throw, while
 * fetchBody() goes on to receive the response and read its body. The tests of refused certificates
 * also look at the server's request count, to show that no request got through before the refusal.
 * Which authorities are trusted hangs on SSL_CERT_FILE, an environment variable shared by the
 * whole process, which TrustedAuthorities swaps and puts back.
 */
#include "vtutil/transport/HttpUtils.h"
#include "vtutil/transport/RequestLimit.h"

#include "support/FreePort.h"
#include "support/TestAuthority.h"
#include "support/TestHttpsServer.h"

#include <Poco/Environment.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SSLException.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/TemporaryFile.h>

#include "vtutil/VersionNumber.h"

#include <Poco/Environment.h>
#include <gtest/gtest.h>

#include <thread>

namespace {

using vt::test::TestHttpsServer;
using vt::util::HttpUtils;
using vt::util::RequestLimit;

/// Opens the exchange the way the program does: bounded by a limit.
Poco::SharedPtr<Poco::Net::HTTPClientSession> send(const std::string& address)
{
    RequestLimit limit;
    return HttpUtils::sendGetRequest(Poco::URI(address), limit);
}

std::string fetchBody(const std::string& address)
{
    // One limit covers both the request and the reading of the body, so it has to live until
    // readBody returns.
    RequestLimit limit;
    Poco::SharedPtr<Poco::Net::HTTPClientSession> session = HttpUtils::sendGetRequest(Poco::URI(address), limit);
    Poco::Net::HTTPResponse response;
    std::istream& body = session->receiveResponse(response);
    return HttpUtils::readBody(body, 1024 * 1024, limit);
}

/// Points the default authorities somewhere else for the test's duration.
class TrustedAuthorities
{
public:
    // Poco's get without a default throws when the variable is unset, so SSL_CERT_FILE must
    // already be set. The old value is read before the body overwrites it.
    explicit TrustedAuthorities(const std::string& file): previous(Poco::Environment::get("SSL_CERT_FILE"))
    {
        Poco::Environment::set("SSL_CERT_FILE", file);
    }
    ~TrustedAuthorities() { Poco::Environment::set("SSL_CERT_FILE", previous); }

private:
    std::string previous;
};

struct RequestCase
{
    std::string host;
    std::string pathAndQuery;
    std::string expectedTarget;
};

class HttpUtilsRequest : public ::testing::TestWithParam<RequestCase>
{
};

TEST_P(HttpUtilsRequest, SendsTheEncodedPathOnlyAndTheHostWithItsPort)
{
    Poco::TemporaryFile root;
    TestHttpsServer server(root.path());
    const RequestCase& c = GetParam();

    // Called for the request it causes; the body is ignored. It returns only after a response, so
    // the server has seen the request by the time lastRequest() is read.
    fetchBody("https://" + c.host + ":" + std::to_string(server.port()) + c.pathAndQuery);

    const TestHttpsServer::SeenRequest seen = server.lastRequest();
    EXPECT_EQ("GET", seen.method);
    EXPECT_EQ(c.expectedTarget, seen.target);
    EXPECT_EQ("HTTP/1.1", seen.version);
    // Not the scheme's own port: a virtual host there expects to be told it.
    EXPECT_EQ(c.host + ":" + std::to_string(server.port()), seen.host);
    // Hosts and CDNs that refuse requests without one get the program's name, version and system.
    EXPECT_EQ("vtbootstrap/" + vt::util::PROGRAM_VERSION.toString() + " (Linux " + Poco::Environment::osArchitecture() + ")",
              seen.userAgent);
}

// The query and the fragment never reach the server: "/api?product=x&v=1#part" arrives as "/api".
// The last case shows that escapes are not doubled: "%20" and "%25" stay as they are, while the
// bare "(1)" becomes "%281%29".
INSTANTIATE_TEST_SUITE_P(Addresses, HttpUtilsRequest,
                         ::testing::Values(RequestCase{"127.0.0.1", "/api", "/api"},
                                           RequestCase{"127.0.0.1", "/api?product=x&v=1#part", "/api"},
                                           RequestCase{"localhost", "/sw/00-updates/vtupdate.info",
                                                       "/sw/00-updates/vtupdate.info"},
                                           RequestCase{"127.0.0.1", "/sw/00-updates/a%20b%C3%A4(1)%25.zip",
                                                       "/sw/00-updates/a%20b%C3%A4%281%29%25.zip"}));

TEST(HttpUtils, HttpsBodyArrivesOnTheReturnedSession)
{
    Poco::TemporaryFile root;
    TestHttpsServer server(root.path());

    const std::string reply = fetchBody(server.baseAddress() + "/api");

    EXPECT_EQ("<update><url>" + server.baseAddress() + "</url><bucket>sw</bucket><folder>00-updates</folder></update>",
              reply);
}

TEST(HttpUtils, CertificateForAnotherHostIsRefused)
{
    Poco::TemporaryFile root;
    TestHttpsServer server(root.path(), TestHttpsServer::Behaviour::WrongHostCertificate);

    // Poco derives this exception from SSLException. Naming the derived type makes the test fail
    // on any other TLS error, such as an unknown authority.
    EXPECT_THROW(send(server.baseAddress() + "/api"), Poco::Net::CertificateValidationException);
    EXPECT_EQ(0, server.requestCount("/api"));
}

TEST(HttpUtils, ExpiredCertificateIsRefused)
{
    Poco::TemporaryFile root;
    const vt::test::TestAuthority& authority = vt::test::TestAuthority::instance();
    TestHttpsServer server(root.path(), authority.expiredCertificate(), authority.expiredKey(), 0);

    // OpenSSL's text says only "certificate verify failed": the certificate
    // differs from the trusted server's one in its dates alone.
    EXPECT_THROW(send(server.baseAddress() + "/api"), Poco::Net::SSLException);
    // No request was counted, so the refusal came before the path was sent.
    EXPECT_EQ(0, server.requestCount("/api"));
}

TEST(HttpUtils, CertificateFromAnUntrustedAuthorityIsRefused)
{
    Poco::TemporaryFile root;
    TestHttpsServer server(root.path());
    // Real authorities, but not the one that signed the server's certificate.
    TrustedAuthorities systemOnly("/etc/ssl/certs/ca-certificates.crt");

    // The handshake itself fails here, before any host check.
    EXPECT_THROW(send(server.baseAddress() + "/api"), Poco::Net::SSLException);
    EXPECT_EQ(0, server.requestCount("/api"));
}

TEST(HttpUtils, OneTlsContextServesTheRunUntilOtherAuthoritiesAreNamed)
{
    Poco::TemporaryFile root;
    TestHttpsServer server(root.path());
    const std::string address = server.baseAddress() + "/api";

    // Holding the pointer keeps this context alive through the test. Otherwise a new context could
    // be allocated at the same address, and the comparisons of raw pointers below would prove
    // nothing.
    const Poco::Net::Context::Ptr first = HttpUtils::clientContext();
    EXPECT_FALSE(fetchBody(address).empty());
    EXPECT_EQ(first.get(), HttpUtils::clientContext().get());
    {
        // Changing the variable alone has to bring a new context, with no call to reset the old
        // one. The end of the block restores the variable.
        TrustedAuthorities systemOnly("/etc/ssl/certs/ca-certificates.crt");
        EXPECT_NE(first.get(), HttpUtils::clientContext().get());
        EXPECT_THROW(fetchBody(address), Poco::Net::SSLException);
    }
    // Back to the test authority: trusted again.
    EXPECT_FALSE(fetchBody(address).empty());
}

TEST(HttpUtils, RefusedConnectionThrows)
{
    // Nothing in this test listens on the port, so the connection fails before TLS begins.
    const std::string address = "https://127.0.0.1:" + std::to_string(vt::test::freePort()) + "/api";
    EXPECT_THROW(send(address), Poco::Net::ConnectionRefusedException);
}

TEST(HttpUtils, PlainHttpAddressSendsPlainRequest)
{
    // Port 0 lets the system pick a free one. The socket listens before the thread starts, so a
    // client that connects before acceptConnection() runs waits in the queue instead of being
    // refused.
    Poco::Net::ServerSocket listener(Poco::Net::SocketAddress("127.0.0.1", 0));
    std::string head;
    std::thread serverThread([&] {
        Poco::Net::StreamSocket connection = listener.acceptConnection();
        // Reading one byte at a time stops exactly at the blank line that ends the headers. A GET
        // has no body, so waiting for more would block while the client waits for its reply.
        char c;
        while (head.find("\r\n\r\n") == std::string::npos && connection.receiveBytes(&c, 1) == 1) head += c;
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        connection.sendBytes(reply.data(), static_cast<int>(reply.size()));
    });

    const std::string port = std::to_string(listener.address().port());
    const std::string body = fetchBody("http://127.0.0.1:" + port + "/plain?q=1");
    // The thread writes head without a lock, so it may be read here only after the join.
    serverThread.join();

    EXPECT_EQ("ok", body);
    // Position 0 means the request begins with this line, so "?q=1" was dropped here as well. The
    // line breaks around the Host header below make its whole value count, port included.
    EXPECT_EQ(0u, head.find("GET /plain HTTP/1.1\r\n")) << head;
    EXPECT_NE(std::string::npos, head.find("\r\nHost: 127.0.0.1:" + port + "\r\n")) << head;
}

}
