#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>

namespace vt { namespace package {

/// The maker's Ed25519 key pair that signs update descriptors. The private
/// key lives in a PEM file (PKCS#8, not encrypted) that only its owner may
/// read; the public key is given as base64 of its raw 32 bytes, the value
/// that the program is built with.
class SigningKey
{
public:
    /// A new random key pair. Throws Poco::SystemException when OpenSSL fails.
    static SigningKey generate();

    /// Reads a private key file as writeTo writes it. Throws
    /// Poco::FileNotFoundException when it cannot be opened,
    /// Poco::FileException when it is not a regular file, and
    /// Poco::DataFormatException when it holds no Ed25519 private key (an
    /// encrypted one included: no pass phrase is asked for).
    static SigningKey readFrom(const std::string& privateKeyFile);
    /// A warning when others than its owner may read the private key file
    /// (group or other read bits), saying how to mend it; else an empty text.
    /// Never throws.
    static std::string exposureWarning(const std::string& privateKeyFile);

    /// Writes the private key to privateKeyFile (PEM, PKCS#8, mode 0600) and
    /// the public key's base64 value and a line end to publicKeyFile. Throws
    /// Poco::FileExistsException when either file exists (a key is never
    /// overwritten), Poco::Exception for I/O failures; leaves neither file
    /// behind when it fails.
    void writeTo(const std::string& privateKeyFile, const std::string& publicKeyFile) const;

    /// Base64 of the raw 32-byte public key. Throws Poco::SystemException when OpenSSL fails.
    std::string publicKey() const;

    /// Base64 of the 64-byte Ed25519 signature over exactly these bytes.
    /// Throws Poco::SystemException when OpenSSL fails.
    std::string sign(const std::string& bytes) const;

private:
    explicit SigningKey(EVP_PKEY* key);

    std::shared_ptr<EVP_PKEY> key;
};

} }
