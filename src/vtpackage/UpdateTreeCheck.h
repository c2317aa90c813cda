#pragma once

#include "vtupdater/descriptor/UpdateInfo.h"

#include <Poco/SharedPtr.h>
#include <Poco/Types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vt { namespace updater { class HttpUpdateSource; } }

namespace vt { namespace package {

class PreviousRelease;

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
        /// The update tree of the release before (the folder publish wrote);
        /// empty for none. With it, the check also tells what a drive at
        /// that release would fetch.
        std::string previous;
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
    ~UpdateTreeCheck();

    /// Checks the tree; what it found, in the order it was found. The
    /// program's logger is kept off the console and the log file meanwhile.
    /// Never throws Poco::Exception.
    std::vector<Finding> run();

    /// How many packages were checked by the last run.
    std::size_t packagesChecked() const { return checked; }

    /// With Settings::previous, what a drive at that release would fetch by
    /// the last run: one line for each package checked, then the total.
    const std::vector<std::string>& previousReleaseFetch() const { return fetchLines; }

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

    /// Counts what a drive at the previous release fetches of the package
    /// listed on lines, of length bytes, reading its directory as a drive does.
    void countFetch(const std::vector<Poco::SharedPtr<vt::updater::UpdateEntry>>& lines, Poco::UInt64 length);

    const Settings settings;
    std::vector<Finding> findings;
    std::size_t checked = 0;
    std::unique_ptr<PreviousRelease> previous;
    /// Reads the packages' directories as a drive does.
    std::unique_ptr<vt::updater::HttpUpdateSource> driveSource;
    std::vector<std::string> fetchLines;
    /// The signed digests of the packages' lists of entries, by package name.
    std::map<std::string, std::string> entryListDigests;
    Poco::UInt64 fetchedBytes = 0;
    Poco::UInt64 packageBytes = 0;
};

} }
