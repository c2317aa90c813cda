// The maker's Ed25519 key pair: made, kept private, used to sign.
#include "vtpackage/SigningKey.h"

#include <Poco/Base64Encoder.h>
#include <Poco/Exception.h>
#include <Poco/File.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vt { namespace package {

namespace {

const std::size_t PUBLIC_KEY_SIZE = 32;
const std::size_t SIGNATURE_SIZE = 64;

/// Throws Poco::SystemException naming what failed and OpenSSL's reason.
[[noreturn]] void throwOpenSslFailure(const std::string& what)
{
    // The preset text is what the caller sees when OpenSSL has queued no error.
    char reason[256] = "unknown error";
    const unsigned long code = ERR_get_error();
    if (code != 0) ERR_error_string_n(code, reason, sizeof(reason));
    // ERR_get_error took only the oldest entry; the rest are dropped so that a later failure does
    // not report them as its own reason.
    ERR_clear_error();
    throw Poco::SystemException(what, reason);
}

std::string base64(const unsigned char* bytes, std::size_t size)
{
    std::ostringstream out;
    Poco::Base64Encoder encoder(out);
    // One line: the value goes into a build option and a one-line file.
    encoder.rdbuf()->setLineLength(0);
    encoder.write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(size));
    // close writes the last incomplete group with its padding, so it must come before str(). 32
    // bytes give 44 characters, 64 bytes give 88.
    encoder.close();
    return out.str();
}

/// Refuses every pass phrase request: a key that needs one is not read.
int noPassphrase(char*, int, int, void*)
{
    // A negative length makes the PEM read fail; without this callback OpenSSL would ask for the
    // phrase on the terminal.
    return -1;
}

/// Creates path (it must not exist) with the given mode and writes the content.
/// Throws Poco::FileExistsException or Poco::FileException; removes what it created when it fails.
void writeNewFile(const std::string& path, const std::string& content, mode_t mode)
{
    // O_EXCL makes the test for an existing file and the creation one step, which also covers a
    // file that appears after writeTo has looked.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0)
    {
        if (errno == EEXIST) throw Poco::FileExistsException(path);
        throw Poco::FileException(path, std::strerror(errno));
    }
    std::size_t written = 0;
    int error = 0;
    // The umask can only take bits away from the mode, but be sure of it all the same.
    if (::fchmod(fd, mode) != 0) error = errno;
    // write may take only part of the content, so the loop goes on from written. A signal is
    // retried, and a result of 0 becomes EIO so that the loop cannot spin.
    while (error == 0 && written < content.size())
    {
        const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) error = n < 0 ? errno : EIO;
        else written += static_cast<std::size_t>(n);
    }
    // Forces the key to the disk before success is reported. From here on the first error is the
    // one kept.
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    // The descriptor is closed after a failure too; an error of close counts only when nothing
    // failed earlier.
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error != 0)
    {
        ::unlink(path.c_str());
        throw Poco::FileException(path, std::strerror(error));
    }
}

}

// Takes ownership of the key. Copies of a SigningKey share it, and the last one frees it.
SigningKey::SigningKey(EVP_PKEY* key): key(key, EVP_PKEY_free)
{
}

SigningKey SigningKey::generate()
{
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
        EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
    // Null asks EVP_PKEY_keygen to allocate the key, which the returned SigningKey then owns.
    EVP_PKEY* generated = nullptr;
    if (!context || EVP_PKEY_keygen_init(context.get()) != 1 || EVP_PKEY_keygen(context.get(), &generated) != 1)
        throwOpenSslFailure("cannot generate an Ed25519 key");
    return SigningKey(generated);
}

SigningKey SigningKey::readFrom(const std::string& privateKeyFile)
{
    struct stat status = {};
    if (::stat(privateKeyFile.c_str(), &status) != 0) throw Poco::FileNotFoundException(privateKeyFile);
    if (!S_ISREG(status.st_mode)) throw Poco::FileException("the private key is not a regular file", privateKeyFile);
    std::unique_ptr<BIO, decltype(&BIO_free)> file(BIO_new_file(privateKeyFile.c_str(), "r"), BIO_free);
    if (!file)
    {
        ERR_clear_error();
        throw Poco::FileNotFoundException(privateKeyFile);
    }
    // The queued OpenSSL errors are cleared whatever the result, because the exceptions below
    // carry their own text.
    EVP_PKEY* read = PEM_read_bio_PrivateKey(file.get(), nullptr, noPassphrase, nullptr);
    ERR_clear_error();
    if (!read) throw Poco::DataFormatException("no readable private key (PEM, not encrypted) in", privateKeyFile);
    // Wrapped before the type is tested, so that the throw below frees the key.
    SigningKey result(read);
    if (EVP_PKEY_base_id(read) != EVP_PKEY_ED25519)
        throw Poco::DataFormatException("the private key is not an Ed25519 key", privateKeyFile);
    return result;
}

std::string SigningKey::exposureWarning(const std::string& privateKeyFile)
{
    struct stat status = {};
    // A file that cannot be examined gives no warning here; readFrom is what reports it.
    if (::stat(privateKeyFile.c_str(), &status) != 0 || (status.st_mode & (S_IRGRP | S_IROTH)) == 0) return "";
    char mode[8];
    // Four octal digits, such as 0644, with the set-id and sticky bits in the first.
    std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(status.st_mode & 07777));
    return "the private key " + privateKeyFile + " can be read by others (mode " + mode +
           "): anyone who reads it can sign updates; run chmod 600 on it";
}

// Writes the private key first and removes it again when the public one fails, so the two files
// appear together or not at all.
void SigningKey::writeTo(const std::string& privateKeyFile, const std::string& publicKeyFile) const
{
    // Check both first, so that a refusal writes nothing.
    if (Poco::File(privateKeyFile).exists()) throw Poco::FileExistsException(privateKeyFile);
    if (Poco::File(publicKeyFile).exists()) throw Poco::FileExistsException(publicKeyFile);

    std::unique_ptr<BIO, decltype(&BIO_free)> pem(BIO_new(BIO_s_mem()), BIO_free);
    if (!pem || PEM_write_bio_PrivateKey(pem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        throwOpenSslFailure("cannot write the private key");
    char* data = nullptr;
    // data points into the memory of pem and is valid only while pem lives; the string built below
    // copies it.
    const long size = BIO_get_mem_data(pem.get(), &data);
    // Worked out before any file is created, so that an OpenSSL failure leaves nothing to remove.
    const std::string publicLine = publicKey() + "\n";

    writeNewFile(privateKeyFile, std::string(data, static_cast<std::size_t>(size)), 0600);
    try
    {
        writeNewFile(publicKeyFile, publicLine, 0644);
    }
    catch (const Poco::Exception&)
    {
        ::unlink(privateKeyFile.c_str());
        throw;
    }
}

std::string SigningKey::publicKey() const
{
    unsigned char raw[PUBLIC_KEY_SIZE];
    // Goes in as the room in raw and comes back as the length written; sign uses its size the same
    // way.
    std::size_t size = sizeof(raw);
    if (EVP_PKEY_get_raw_public_key(key.get(), raw, &size) != 1 || size != PUBLIC_KEY_SIZE)
        throwOpenSslFailure("cannot read the public key");
    return base64(raw, size);
}

// Signs in a single call, since Ed25519 in OpenSSL has no update steps. The same key and bytes
// give the same signature each time.
std::string SigningKey::sign(const std::string& bytes) const
{
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char signature[SIGNATURE_SIZE];
    std::size_t size = sizeof(signature);
    // Ed25519 hashes the message itself: no digest is named.
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1
        || EVP_DigestSign(context.get(), signature, &size, reinterpret_cast<const unsigned char*>(bytes.data()),
                          bytes.size()) != 1
        || size != SIGNATURE_SIZE)
        throwOpenSslFailure("cannot sign");
    return base64(signature, size);
}

} }
