#pragma once

#include <cstddef>
#include <string>

namespace vt { namespace updater {

/// The maker's Ed25519 signature over the exact bytes of the update
/// descriptor, kept beside it on the server as a base64 text file. Without a
/// valid signature by the key built into the program, a descriptor must not
/// be used: whoever controls the server could otherwise choose what a drive
/// installs.
class UpdateSignature
{
public:
    /// Largest signature file accepted: 88 base64 characters and some white space.
    static const std::size_t MAX_FILE_SIZE = 256;

    /// The public key built into this program (base64 of the raw 32-byte
    /// Ed25519 key), or an empty text when it was built without one.
    static std::string builtInKey();

    /// publicKey is base64 of a raw 32-byte Ed25519 public key. Throws
    /// Poco::InvalidArgumentException when it is not one, or when it is one
    /// that PublicKeyCheck refuses (small order, not canonical).
    explicit UpdateSignature(const std::string& publicKey);

    /// An empty text when signatureFile holds a signature by this key over
    /// exactly the bytes of descriptor; otherwise why not, in a few words.
    /// The file is base64 of the 64-byte signature; white space in it is
    /// ignored. Never throws Poco::Exception.
    std::string problemWith(const std::string& descriptor, const std::string& signatureFile) const;

private:
    std::string rawKey;
};

} }
