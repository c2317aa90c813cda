#pragma once

#include <Poco/DigestEngine.h>

#include <array>
#include <string>

namespace vt { namespace updater {

/// A file's MD5 as its 16 bytes: a package of many files keeps one for each
/// file while it installs, so they are kept small rather than as text.
class FileDigest
{
public:
    FileDigest() = default;
    /// From a digest engine's MD5. Throws Poco::InvalidArgumentException for another length.
    explicit FileDigest(const Poco::DigestEngine::Digest& digest);
    /// From 32 lower-case hexadecimal digits; false (and the digest left
    /// as it was) for any other text.
    bool parseHex(const std::string& text);
    /// The digest those digits give. Throws Poco::DataFormatException for any other text.
    static FileDigest ofHex(const std::string& text);

    /// The 32 lower-case hexadecimal digits, as digest engines give them.
    std::string hex() const;
    /// The same, where a digest is taken as text.
    operator std::string() const { return hex(); }

    bool operator==(const FileDigest& other) const { return bytes == other.bytes; }
    bool operator!=(const FileDigest& other) const { return bytes != other.bytes; }

private:
    std::array<unsigned char, 16> bytes{};
};

} }
