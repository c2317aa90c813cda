#pragma once

#include <cstddef>
#include <string>
#include <vector>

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

    /// Most keys one program carries: enough for a change of keys (the old
    /// and the new one) with room to spare.
    static const std::size_t MAX_KEYS = 4;

    /// The public keys built into this program (base64 of raw 32-byte
    /// Ed25519 keys, separated by commas), or an empty text when it was
    /// built without one.
    static std::string builtInKey();

    /// publicKeys is base64 of a raw 32-byte Ed25519 public key, or up to
    /// MAX_KEYS of them separated by commas; a signature by any of them
    /// verifies. Throws Poco::InvalidArgumentException when one is not such
    /// a key, when it is one that PublicKeyCheck refuses (small order, not
    /// canonical), or when there are more than MAX_KEYS.
    explicit UpdateSignature(const std::string& publicKeys);

    /// An empty text when signatureFile holds a signature by one of the keys over
    /// exactly the bytes of descriptor; otherwise why not, in a few words.
    /// The file is base64 of the 64-byte signature; white space in it is
    /// ignored. Never throws Poco::Exception.
    std::string problemWith(const std::string& descriptor, const std::string& signatureFile) const;

private:
    /// problemWith for one key and a decoded signature.
    static std::string problemWithKey(const std::string& rawKey, const std::string& signature,
                                      const std::string& descriptor);

    std::vector<std::string> rawKeys;
};

} }
