// A file's MD5 kept as its bytes.
#include "vtupdater/install/FileDigest.h"

#include <Poco/Exception.h>

#include <algorithm>

namespace vt { namespace updater {

namespace {

// Upper-case digits give -1 as well, so parseHex() accepts just the form that hex() writes.
int digitValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}

FileDigest::FileDigest(const Poco::DigestEngine::Digest& digest)
{
    // The array has a fixed 16 bytes, so a longer digest would be copied past its end.
    if (digest.size() != bytes.size()) throw Poco::InvalidArgumentException("Not an MD5 digest");
    std::copy(digest.begin(), digest.end(), bytes.begin());
}

bool FileDigest::parseHex(const std::string& text)
{
    if (text.size() != 2 * bytes.size()) return false;
    // Parsed into a local array first, so a bad digit halfway through leaves the digest as it was.
    std::array<unsigned char, 16> parsed{};
    for (std::size_t i = 0; i < parsed.size(); ++i)
    {
        const int high = digitValue(text[2 * i]);
        const int low = digitValue(text[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        // For "a7" this is 10 * 16 + 7 = 167.
        parsed[i] = static_cast<unsigned char>(high * 16 + low);
    }
    bytes = parsed;
    return true;
}

FileDigest FileDigest::ofHex(const std::string& text)
{
    FileDigest digest;
    if (!digest.parseHex(text)) throw Poco::DataFormatException("Not an MD5 digest", text);
    return digest;
}

std::string FileDigest::hex() const
{
    static const char digits[] = "0123456789abcdef";
    std::string text(2 * bytes.size(), '0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
    {
        // The high half of the byte comes first, as parseHex() expects: 167 gives 10 and 7, so
        // "a7".
        text[2 * i] = digits[bytes[i] >> 4];
        text[2 * i + 1] = digits[bytes[i] & 0x0F];
    }
    return text;
}

} }
