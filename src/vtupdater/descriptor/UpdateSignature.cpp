// Checks the maker's signature over the update descriptor.
#include "vtupdater/descriptor/UpdateSignature.h"

#include "vtupdater/descriptor/PublicKeyCheck.h"

#include <Poco/Base64Decoder.h>
#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/StreamCopier.h>
#include <Poco/StringTokenizer.h>

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <memory>
#include <sstream>

// Set by the build (CMake option VT_UPDATE_PUBLIC_KEY, empty for none) on
// this file alone, so that changing it rebuilds nothing else.
#ifndef VT_UPDATE_PUBLIC_KEY
#error "VT_UPDATE_PUBLIC_KEY must be defined by the build (empty for no key)"
#endif

namespace vt { namespace updater {

namespace {

const std::size_t KEY_SIZE = 32;
const std::size_t SIGNATURE_SIZE = 64;

struct FreeKey
{
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct FreeContext
{
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

/// The length of the base64 text for that many bytes, padding included.
std::size_t base64Length(std::size_t bytes)
{
    return (bytes + 2) / 3 * 4;
}

bool isBase64Character(unsigned char c)
{
    return std::isalnum(c) || c == '+' || c == '/' || c == '=';
}

/// The text without any white space.
std::string compacted(const std::string& text)
{
    std::string result;
    std::copy_if(text.begin(), text.end(), std::back_inserter(result),
                 [](unsigned char c) { return std::isspace(c) == 0; });
    return result;
}

/// Decodes base64 text (no white space) that must stand for exactly `bytes`
/// bytes. Throws Poco::DataFormatException saying what is wrong with it.
std::string decodeExactly(const std::string& text, std::size_t bytes)
{
    if (!std::all_of(text.begin(), text.end(), isBase64Character))
        throw Poco::DataFormatException("it is not base64");
    if (text.size() != base64Length(bytes))
        throw Poco::DataFormatException(
            Poco::format("it has %z base64 characters where %z are expected", text.size(), base64Length(bytes)));
    // Padding only where the byte count needs it, so that exactly one text stands for each value.
    const std::size_t padding = (3 - bytes % 3) % 3;
    const std::size_t firstPad = text.find('=');
    if (firstPad != std::string::npos && firstPad != text.size() - padding)
        throw Poco::DataFormatException("it is not base64");
    if (padding > 0 && text.back() != '=') throw Poco::DataFormatException("it is not base64");

    std::istringstream in(text);
    Poco::Base64Decoder decoder(in);
    std::string decoded;
    Poco::StreamCopier::copyToString(decoder, decoded);
    if (decoded.size() != bytes) throw Poco::DataFormatException("it is not base64");
    return decoded;
}

/// The latest OpenSSL error of this thread, and none left queued for the next user.
std::string openSslError()
{
    char text[256] = "unknown error";
    const unsigned long code = ERR_get_error();
    if (code != 0) ERR_error_string_n(code, text, sizeof(text));
    ERR_clear_error();
    return text;
}

}

std::string UpdateSignature::builtInKey()
{
    return VT_UPDATE_PUBLIC_KEY;
}

UpdateSignature::UpdateSignature(const std::string& publicKeys)
{
    Poco::StringTokenizer keys(publicKeys, ",", Poco::StringTokenizer::TOK_TRIM);
    if (keys.count() > MAX_KEYS)
    {
        throw Poco::InvalidArgumentException(Poco::format("more than %z update public keys", MAX_KEYS), publicKeys);
    }
    for (const auto& publicKey : keys)
    {
        std::string rawKey;
        try
        {
            rawKey = decodeExactly(compacted(publicKey), KEY_SIZE);
        }
        catch (const Poco::DataFormatException& e)
        {
            throw Poco::InvalidArgumentException("update public key is not base64 of a 32-byte Ed25519 key", e.message());
        }
        const std::string weakness = PublicKeyCheck::problemWith(rawKey);
        if (!weakness.empty()) throw Poco::InvalidArgumentException("update public key refused", weakness);
        rawKeys.push_back(rawKey);
    }
    if (rawKeys.empty()) throw Poco::InvalidArgumentException("update public key is not base64 of a 32-byte Ed25519 key");
}

std::string UpdateSignature::problemWith(const std::string& descriptor, const std::string& signatureFile) const
{
    if (signatureFile.size() > MAX_FILE_SIZE)
        return Poco::format("the signature file is larger than a signature (over %z bytes)", MAX_FILE_SIZE);

    std::string signature;
    try
    {
        signature = decodeExactly(compacted(signatureFile), SIGNATURE_SIZE);
    }
    catch (const Poco::DataFormatException& e)
    {
        return "the signature file does not hold a signature: " + e.message();
    }
    const std::string mismatch = "the signature does not match the descriptor and the program's key";
    std::string problem = mismatch;
    for (const auto& rawKey : rawKeys)
    {
        const std::string each = problemWithKey(rawKey, signature, descriptor);
        if (each.empty()) return "";
        // A key that could not be tried says more than a mismatch.
        if (each != mismatch) problem = each;
    }
    return problem;
}

std::string UpdateSignature::problemWithKey(const std::string& rawKey, const std::string& signature,
                                            const std::string& descriptor)
{
    const auto* keyBytes = reinterpret_cast<const unsigned char*>(rawKey.data());
    std::unique_ptr<EVP_PKEY, FreeKey> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, keyBytes, rawKey.size()));
    std::unique_ptr<EVP_MD_CTX, FreeContext> context(EVP_MD_CTX_new());
    // Ed25519 hashes the message itself: no digest is named.
    if (!key || !context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return "the signature could not be checked: " + openSslError();

    const int verified = EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                                          signature.size(), reinterpret_cast<const unsigned char*>(descriptor.data()),
                                          descriptor.size());
    if (verified != 1)
    {
        ERR_clear_error();
        return "the signature does not match the descriptor and the program's key";
    }
    return "";
}

} }
