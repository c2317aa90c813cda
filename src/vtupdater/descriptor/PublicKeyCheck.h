#pragma once

#include <string>

namespace vt { namespace updater {

/// Whether 32 bytes are an Ed25519 public key that can be trusted to verify
/// signatures. A key of small order (such as 01 00 ... 00) lets one fixed
/// signature verify any message, and a non-canonical encoding names the same
/// point as another text; OpenSSL accepts both. No instances.
class PublicKeyCheck
{
public:
    PublicKeyCheck() = delete;

    /// An empty text for a sound key; otherwise why it is refused: not 32
    /// bytes, a coordinate not below the field's prime, no point of the
    /// curve, or a point of small order. Never throws Poco::Exception.
    static std::string problemWith(const std::string& rawKey);
};

} }
