#pragma once

#include <string>
#include <vector>

namespace vt { namespace package {

/// The maker's check of a published update tree before a release is
/// announced: it fetches the tree as a drive does, with the program's own
/// HTTPS client, descriptor reader, signature check and package reader, and
/// names every problem it meets.
class UpdateTreeCheck
{
public:
    struct Settings
    {
        /// The update server's https base address, as drives are configured with it.
        std::string server;
        /// The program's public key (the base64 line); empty when drives use descriptors unsigned.
        std::string publicKey;
        /// Fetch only the first bytes and the directory of each package
        /// instead of the whole package.
        bool sample = false;
    };

    /// Errors keep a drive from installing what is listed; warnings name
    /// what some drives meet; notes say what a drive sees.
    enum class Kind
    {
        Error,
        Warning,
        Note
    };

    /// One thing found.
    struct Finding
    {
        Kind kind;
        std::string text;
    };

    explicit UpdateTreeCheck(const Settings& settings);

    /// Checks the tree; what it found, in the order it was found. The
    /// program's logger is kept off the console and the log file meanwhile.
    /// Never throws Poco::Exception.
    std::vector<Finding> run();

    /// How many packages were checked by the last run.
    std::size_t packagesChecked() const { return checked; }

private:
    void error(const std::string& text);
    void warning(const std::string& text);
    void note(const std::string& text);
    /// The package base address from the API, or the drives' default.
    std::string packageBase(const std::string& server);
    /// The descriptor's bytes; false when it cannot be had.
    bool fetchDescriptor(const std::string& address, std::string& descriptor);
    void checkSignature(const std::string& address, const std::string& descriptor);
    /// Without a key: whether a signature is there at all.
    void checkSignaturePresent(const std::string& address);
    void reportSequence(const std::string& descriptor);
    /// Every line that a drive drops, with the reason.
    void checkLines(const std::string& descriptor);
    void checkPackages(const std::string& base, const std::string& descriptor);
    void checkRanges(const std::string& address);
    /// For a signed tree: each package's list of entries is there and is the one the descriptor signs.
    void checkEntryLists(const std::string& base, const std::string& descriptor);
    /// Fetches the end of the package at address with range requests and
    /// walks its directory as a drive does, in a file of the package's size
    /// that holds start at its beginning; names what the reader refuses.
    void checkDirectory(const std::string& name, const std::string& address, const std::string& start,
                        const std::string& scratchFile);

    const Settings settings;
    std::vector<Finding> findings;
    std::size_t checked = 0;
};

} }
