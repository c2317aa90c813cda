#pragma once

#include <string>

namespace vt { namespace test {

/// A test certificate authority and server certificates made with the openssl
/// command in a temporary folder on first use; removed at process exit.
/// instance() also sets SSL_CERT_FILE to the authority's certificate for this process
/// (and its children), so POCO's default CA loading trusts it.
class TestAuthority
{
public:
    /// Makes the authority on the first call. Throws Poco::Exception when openssl fails.
    static TestAuthority& instance();

    /// PEM file of the CA.
    std::string authorityCertificate() const;
    /// PEM, subjectAltName IP:127.0.0.1, DNS:localhost, signed by the CA.
    std::string serverCertificate() const;
    std::string serverKey() const;
    /// PEM for DNS:other.invalid only, signed by the CA.
    std::string otherHostCertificate() const;
    std::string otherHostKey() const;
    /// PEM for IP:127.0.0.1, DNS:localhost, signed by the CA, expired in 2020.
    std::string expiredCertificate() const;
    std::string expiredKey() const;

    TestAuthority(const TestAuthority&) = delete;
    TestAuthority& operator=(const TestAuthority&) = delete;

private:
    TestAuthority();

    std::string folder;
};

} }
