#pragma once

#include "vtupdater/descriptor/UpdateSignature.h"
#include "vtupdater/UpdateSource.h"
#include "vtutil/transport/Downloader.h"
#include "vtutil/transport/RequestLimit.h"

#include <Poco/Event.h>
#include <Poco/Mutex.h>
#include <Poco/Net/NameValueCollection.h>
#include <Poco/SharedPtr.h>

#include <atomic>
#include <optional>
#include <string>

namespace vt { namespace updater {

/// The update server over HTTPS: its API names where the update files live,
/// and the descriptor and the packages are fetched from there. Every request
/// goes through HttpUtils::sendGetRequest with a time limit, and cancel()
/// ends the one in progress.
class HttpUpdateSource : public UpdateSource
{
public:
    /// updateServer is the server's base address, e.g. "https://host". Each
    /// request ends within requestBudgetMs; a package transfer ends when it
    /// has waited that long without receiving enough. With a public key
    /// (base64 of a raw Ed25519 key) a descriptor is used only when its
    /// signature file verifies; empty means descriptors are used unsigned.
    /// Sends nothing yet. Never throws Poco::Exception.
    HttpUpdateSource(const std::string& updateServer, long requestBudgetMs = vt::util::RequestLimit::DEFAULT_BUDGET_MS,
                     const std::string& updatePublicKey = UpdateSignature::builtInKey());
    ~HttpUpdateSource() override;

    /// Asks "<updateServer>/api" for the package base address (up to five
    /// attempts, all within one requestBudgetMs); without a usable https
    /// answer, "<updateServer>/sw/00-updates/" stays in use.
    void locate() override;
    /// The descriptor at the package base address followed by fileName; an
    /// empty one when it cannot be fetched or is larger than MAX_DESCRIPTOR_SIZE,
    /// or, with a public key, when its signature at the same address followed
    /// by ".sig" does not verify.
    UpdateInfo* readUpdateInfo(const std::string& fileName) override;
    /// The package at the package base address followed by packageName
    /// (percent-encoded). When incoming already holds its first bytes, only
    /// the rest is asked for (Range, with If-Range and the kept validator) and
    /// used when the server sends exactly that; a changed file (another
    /// validator, 416, a range that disagrees) is fetched whole, and so is one
    /// whose kept validator is damaged. A transfer cut after it made progress
    /// (at least RequestLimit::MIN_PROGRESS_BYTES) is continued the same way,
    /// up to TRIES_WITHOUT_PROGRESS times in a row that bring less, after
    /// pauses of 1, 2 and 4 s, and MAX_TRIES tries in all. All tries share one
    /// RequestLimit: the package is given up once a whole budget passed,
    /// pauses included, without MIN_PROGRESS_BYTES more, and after
    /// PACKAGE_BUDGETS budgets in any case. Nothing past incoming's room() is
    /// written. A failed or cancelled transfer leaves what arrived; it is
    /// logged, not thrown.
    void downloadPackage(const std::string& packageName, IncomingPackage& incoming) override;
    /// Two range requests at most, for the package's tail and, when the tail
    /// does not hold it all, the rest of its directory; a server that
    /// answers anything but the range asked for gives none. Both share one
    /// RequestLimit of DIRECTORY_BUDGET_MS (or the request budget, when
    /// shorter) per MIN_PROGRESS_BYTES, and DIRECTORY_MOST_MS in all.
    std::optional<std::vector<RemoteDirectory::Entry>> readPackageDirectory(const std::string& packageName,
                                                                           Poco::Int64 declaredSize,
                                                                           const ArrivedBytes& arrived) override;
    /// One request for each range, each reply a 206 whose Content-Range is
    /// exactly that range of a package of packageSize bytes, copied into out
    /// as it arrives. All share one RequestLimit, as a package's tries do.
    bool fetchPackageRanges(const std::string& packageName, const std::vector<RemoteDirectory::Span>& ranges,
                            Poco::UInt64 packageSize, std::ostream& out, const ArrivedBytes& arrived) override;
    /// One GET of the package's address followed by ".entries": its body
    /// when the reply is a 200 that ends cleanly within
    /// PackageEntryList::MAX_FILE_SIZE bytes, with the time limits of
    /// readPackageDirectory.
    std::optional<std::string> readEntryList(const std::string& packageName, const ArrivedBytes& arrived) override;
    /// Ends the request in progress, or the pause before the next, at once by
    /// shutting its connection down.
    void cancel() override;

    /// The address that the descriptor's and packages' names are appended to; ends in "/".
    const std::string& packageBaseAddress() const;

    /// Where the update files are when the API names no usable place: this
    /// path on the update server.
    static constexpr const char* DEFAULT_PACKAGE_PATH = "/sw/00-updates/";
    /// Longest API reply read; anything longer is a failed attempt.
    static constexpr std::size_t MAX_REPLY_SIZE = 8 * 1024;
    /// Longest descriptor read; anything longer is a failed read.
    static constexpr std::size_t MAX_DESCRIPTOR_SIZE = 4 * 1024 * 1024;
    /// Tries in a row that bring less than RequestLimit::MIN_PROGRESS_BYTES
    /// before a cut transfer is given up.
    static constexpr int TRIES_WITHOUT_PROGRESS = 3;
    /// The pause before the first of them; each later one waits twice as long.
    static constexpr long FIRST_PAUSE_MS = 1000;
    /// Requests for one package in a run, the first one included.
    static constexpr int MAX_TRIES = 8;
    /// The longest one package's tries take together, in request budgets
    /// (15 minutes with the default budget), however fast the link.
    static constexpr long PACKAGE_BUDGETS = 15;
    /// How long a package's directory read waits for each MIN_PROGRESS_BYTES
    /// (any real link brings them far sooner), and for all of it: it runs in
    /// the check at start, before the player sees any window.
    static constexpr long DIRECTORY_BUDGET_MS = 5000;
    static constexpr long DIRECTORY_MOST_MS = 10000;

private:
    /// One GET exchange: bounded by its limit, which cancel() ends while it lives.
    class Request;
    /// The range requests of one package's directory.
    class DirectoryRanges;

    /// The package's address below the package base address.
    std::string packageAddress(const std::string& packageName) const;

    /// The API's reply body, or an empty text after five failed attempts or
    /// when the time for them has run out.
    std::string fetchServerReply();
    /// Fetches the signature of the descriptor at descriptorAddress and checks
    /// it; an empty text when it verifies, otherwise why not.
    std::string signatureProblem(const std::string& descriptorAddress, const std::string& descriptor);
    /// How one request for a package ended.
    enum class Attempt
    {
        DONE,         ///< the reply was received whole
        CUT,          ///< the connection failed, or the reply ended early: worth another try
        STARTED_OVER, ///< the kept bytes do not fit what the server has: dropped, to be fetched whole
        STOPPED       ///< nothing more to do in this run (refused, cancelled, the drive failed)
    };
    /// One request for the package at address, for the bytes incoming lacks, within limit.
    Attempt fetchPackage(const std::string& address, const std::string& packageName, IncomingPackage& incoming,
                         vt::util::RequestLimit& limit);
    /// Where incoming's bytes go for this reply, or null when the reply cannot
    /// be used; length is set to what the body brings when the reply tells it.
    std::ostream* placeReply(const std::string& packageName, Poco::UInt64 from, const Poco::Net::HTTPResponse& response,
                             IncomingPackage& incoming, std::optional<Poco::UInt64>& length, Attempt& unusable);
    /// Copies the body into incoming, up to its room(), reachable by cancel().
    void transfer(std::istream& body, Request& request, const std::string& packageName, IncomingPackage& incoming);
    /// One range's reply, checked, copied into out. Throws Poco::Exception
    /// saying why it is not the range asked for.
    void fetchRange(const std::string& address, const RemoteDirectory::Span& range, Poco::UInt64 packageSize,
                    std::ostream& out, vt::util::RequestLimit& limit, const ArrivedBytes& arrived);
    /// Runs the copy where cancel() reaches it, and only while it runs.
    void runReachable(Poco::SharedPtr<vt::util::Downloader> copy);

    const long requestBudgetMs;
    const std::string apiAddress;
    std::string packageBaseUrl;
    /// Empty when descriptors are used unsigned.
    const std::string updatePublicKey;
    std::atomic<bool> cancelled{false};
    /// Set by cancel(): ends a pause between tries at once.
    Poco::Event cancelledEvent{Poco::Event::EVENT_MANUALRESET};
    /// Guards downloader and currentRequest against cancel() on another thread.
    Poco::FastMutex mutex;
    /// The transfer of the latest package, kept so that cancel() can reach it.
    Poco::SharedPtr<vt::util::Downloader> downloader;
    vt::util::RequestLimit* currentRequest = nullptr;
};

} }
