// The update server over HTTPS: its API, the descriptor and the packages.
#include "vtupdater/download/HttpUpdateSource.h"

#include "vtupdater/descriptor/ApiReply.h"
#include "vtupdater/descriptor/PackageEntryList.h"
#include "vtupdater/descriptor/PackageSha256.h"
#include "vtupdater/descriptor/UpdateSequence.h"
#include "vtutil/transport/HttpUtils.h"
#include "vtutil/Logging.h"

#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Timestamp.h>
#include <Poco/URI.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <sstream>

namespace vt { namespace updater {

using vt::util::getLogger;

namespace {

const char* const API_PATH = "/api";
const int LAST_ATTEMPT = 4;
/// Appended to the descriptor's address to get its signature's.
const char* const SIGNATURE_SUFFIX = ".sig";

std::string withoutTrailingSlashes(std::string address)
{
    while (!address.empty() && address.back() == '/') address.pop_back();
    return address;
}

/// The digits of text as a number; false when it holds anything else or is too large.
bool parseDigits(const std::string& text, Poco::UInt64& value)
{
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    value = std::stoull(text);
    return true;
}

/// Reads a Content-Range ("bytes FIRST-LAST/LENGTH"); false when it is not one.
bool parseContentRange(const std::string& contentRange, Poco::UInt64& first, Poco::UInt64& last, Poco::UInt64& length)
{
    const std::string unit = "bytes ";
    if (contentRange.compare(0, unit.size(), unit) != 0) return false;
    const std::size_t dash = contentRange.find('-', unit.size());
    const std::size_t slash = contentRange.find('/', unit.size());
    if (dash == std::string::npos || slash == std::string::npos || slash < dash) return false;
    return parseDigits(contentRange.substr(unit.size(), dash - unit.size()), first)
           && parseDigits(contentRange.substr(dash + 1, slash - dash - 1), last)
           && parseDigits(contentRange.substr(slash + 1), length) && first <= last && last < length;
}

/// A range of a file as a request asks for it: count bytes from first, or
/// the file's last count bytes when first is none.
struct AskedRange
{
    std::optional<Poco::UInt64> first;
    Poco::UInt64 count = 0;

    std::string header() const
    {
        if (!first) return "bytes=-" + std::to_string(count);
        return "bytes=" + std::to_string(*first) + "-" + std::to_string(*first + count - 1);
    }
};

/// The range a reply says it holds.
struct SentRange
{
    Poco::UInt64 first = 0;
    Poco::UInt64 last = 0;
    Poco::UInt64 total = 0;
    std::string contentRange;  ///< as the server wrote it
};

/// True when a Content-Range ("bytes FIRST-LAST/LENGTH") is exactly the rest
/// of a package from byte from to its last byte; length is then its whole length.
bool isRestFrom(const std::string& contentRange, Poco::UInt64 from, Poco::UInt64& length)
{
    // A server that has fewer bytes than are kept sends a first byte past its last.
    Poco::UInt64 first = 0;
    Poco::UInt64 last = 0;
    return parseContentRange(contentRange, first, last, length) && first == from && last == length - 1;
}

/// What identifies this version of the file for If-Range: its entity tag,
/// unless weak (If-Range takes only strong ones), else its modification date.
std::string validatorOf(const Poco::Net::HTTPResponse& response)
{
    const std::string tag = response.get("ETag", "");
    if (!tag.empty() && tag.compare(0, 2, "W/") != 0) return tag;
    return response.get("Last-Modified", "");
}

/// Passes each chunk on and keeps the transfer's limit from ending while enough arrives.
class ProgressKeepsAlive : public vt::util::DownloaderCallback
{
public:
    ProgressKeepsAlive(vt::util::RequestLimit& limit, vt::util::DownloaderCallback& next): limit(limit), next(next) {}

    void progress(int count) override
    {
        limit.extend(static_cast<std::size_t>(count));
        next.progress(count);
    }

private:
    vt::util::RequestLimit& limit;
    vt::util::DownloaderCallback& next;
};

}

namespace {

/// Counts a range's bytes as they are copied, tells the engine of them and
/// keeps the ranges' limit from ending while enough arrives.
class RangeProgress : public vt::util::DownloaderCallback
{
public:
    RangeProgress(vt::util::RequestLimit& limit, const UpdateSource::ArrivedBytes& arrived):
        limit(limit), arrived(arrived)
    {
    }

    void progress(int count) override
    {
        limit.extend(static_cast<std::size_t>(count));
        bytes += static_cast<Poco::UInt64>(count);
        if (arrived && count > 0) arrived(static_cast<Poco::UInt64>(count));
    }

    Poco::UInt64 copied() const { return bytes; }

private:
    vt::util::RequestLimit& limit;
    const UpdateSource::ArrivedBytes& arrived;
    Poco::UInt64 bytes = 0;
};

}

class HttpUpdateSource::Request
{
public:
    /// bound must outlive the request; the tries of one package share theirs.
    Request(HttpUpdateSource& owner, vt::util::RequestLimit& bound): owner(owner), bound(bound)
    {
        Poco::FastMutex::ScopedLock lock(owner.mutex);
        owner.currentRequest = &bound;
        // A cancel that came before this request must end it too.
        if (owner.cancelled) bound.abort();
    }

    ~Request()
    {
        Poco::FastMutex::ScopedLock lock(owner.mutex);
        owner.currentRequest = nullptr;
        bound.detach();
    }

    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    /// Connects and sends the GET, with headers besides Host. Throws Poco::Exception.
    void send(const std::string& address,
              const Poco::Net::NameValueCollection& headers = Poco::Net::NameValueCollection())
    {
        target = address;
        bound.describe(address);
        session = vt::util::HttpUtils::sendGetRequest(Poco::URI(address), bound, headers);
    }
    /// Reads the response's head; the body follows on the stream, valid
    /// while the request lives. An error status is logged with the address
    /// (the reply is still judged as the caller judges it). Throws Poco::Exception.
    std::istream& receive()
    {
        std::istream& body = session->receiveResponse(head);
        const int status = static_cast<int>(head.getStatus());
        if (status != Poco::Net::HTTPResponse::HTTP_OK && status != Poco::Net::HTTPResponse::HTTP_PARTIAL_CONTENT)
        {
            poco_debug_f3(getLogger(), "The server answered %d %s for %s", status, head.getReason(), target);
        }
        return body;
    }
    /// Connects, sends the GET for the range asked and reads the response's
    /// head; the body follows on the stream, valid while the request lives.
    /// Throws Poco::ProtocolException unless the reply is a 206 whose
    /// Content-Range is exactly that range, of a file of fileSize bytes when
    /// given; Poco::Exception when the exchange fails.
    std::istream& receiveRange(const std::string& address, const AskedRange& asked,
                               std::optional<Poco::UInt64> fileSize, SentRange& sent)
    {
        if (asked.count == 0) throw Poco::InvalidArgumentException("empty range");
        Poco::Net::NameValueCollection headers;
        headers.set("Range", asked.header());
        send(address, headers);
        std::istream& body = receive();
        // A whole package is not read here: the connection closes unread.
        if (head.getStatus() != Poco::Net::HTTPResponse::HTTP_PARTIAL_CONTENT)
        {
            throw Poco::ProtocolException(Poco::format("the server answered %d %s to a range request",
                                                       static_cast<int>(head.getStatus()), head.getReason()));
        }
        sent.contentRange = head.get("Content-Range", "");
        const bool parsed = parseContentRange(sent.contentRange, sent.first, sent.last, sent.total);
        // The last bytes of a file start where its length puts them.
        const Poco::UInt64 first = asked.first ? *asked.first : (sent.total > asked.count ? sent.total - asked.count : 0);
        const Poco::UInt64 last = asked.first ? first + asked.count - 1 : sent.total - 1;
        // Another length is another file than the one asked about.
        if (!parsed || sent.first != first || sent.last != last || (fileSize && sent.total != *fileSize))
        {
            throw Poco::ProtocolException("the server sent the range \"" + sent.contentRange + "\"");
        }
        return body;
    }
    /// The line that goes with a failure of this request: its address, and
    /// whether the program's own time limit ended it (the library then
    /// reports only a closed connection).
    std::string whatFailed() const
    {
        return "That was the request for " + target + (bound.ended() ? ", ended by the program's own time limit" : "");
    }
    /// The rest of the body as text. Throws Poco::Exception (see HttpUtils::readBody).
    std::string readBody(std::istream& body, std::size_t maxSize) const
    {
        return vt::util::HttpUtils::readBody(body, maxSize, bound);
    }

    vt::util::RequestLimit& limit() { return bound; }
    const Poco::Net::HTTPResponse& response() const { return head; }

private:
    HttpUpdateSource& owner;
    vt::util::RequestLimit& bound;
    std::string target;
    Poco::Net::HTTPResponse head;
    Poco::SharedPtr<Poco::Net::HTTPClientSession> session;
};

HttpUpdateSource::HttpUpdateSource(const std::string& updateServer, long requestBudgetMs,
                                   const std::string& updatePublicKey):
    requestBudgetMs(requestBudgetMs),
    apiAddress(withoutTrailingSlashes(updateServer) + API_PATH),
    packageBaseUrl(withoutTrailingSlashes(updateServer) + DEFAULT_PACKAGE_PATH),
    updatePublicKey(updatePublicKey)
{
}

HttpUpdateSource::~HttpUpdateSource() = default;

void HttpUpdateSource::locate()
{
    const std::string reply = fetchServerReply();
    if (reply.empty()) return;
    poco_trace_f1(getLogger(), "reply: %s", reply);

    const std::string fromReply = ApiReply::packageBaseAddress(reply);
    if (!fromReply.empty()) packageBaseUrl = fromReply;
}

std::string HttpUpdateSource::fetchServerReply()
{
    // The attempts share one time budget: a server that never answers must
    // not hold the start-up five times as long.
    const Poco::Timestamp started;
    for (int attempt = LAST_ATTEMPT; attempt >= 0; --attempt)
    {
        const long left = requestBudgetMs - static_cast<long>(started.elapsed() / 1000);
        if (left <= 0)
        {
            poco_warning_f1(getLogger(), "Update API gave no answer within %ld ms", requestBudgetMs);
            return "";
        }
        vt::util::RequestLimit limit(left);
        std::unique_ptr<Request> request;
        try
        {
            request = std::make_unique<Request>(*this, limit);
            request->send(apiAddress);
            std::istream& body = request->receive();
            return request->readBody(body, MAX_REPLY_SIZE);
        }
        catch (const Poco::Exception& e)
        {
            poco_warning(getLogger(), e.displayText());
            if (request)
            {
                poco_warning(getLogger(), request->whatFailed());
            }
            if (attempt == 0)
            {
                poco_warning(getLogger(), "Too many retries...");
                return "";
            }
        }
        catch (...)
        {
            poco_warning(getLogger(), "Caught unknown exception!");
        }
        // An attempt cut off by its limit had all the time that was left:
        // another one would get none.
        if (limit.ended())
        {
            poco_warning_f1(getLogger(), "Update API gave no answer within %ld ms", requestBudgetMs);
            return "";
        }
        poco_debug(getLogger(), "Retrying...");
    }
    return "";
}

UpdateInfo* HttpUpdateSource::readUpdateInfo(const std::string& fileName)
{
    const std::string address = packageBaseUrl + fileName;
    poco_trace_f1(getLogger(), "Reading update file: %s", address);
    vt::util::RequestLimit limit(requestBudgetMs);
    Request request(*this, limit);
    try
    {
        request.send(address);
        std::istream& body = request.receive();
        // The signature covers the exact bytes, so they are read before anything is parsed.
        const std::string descriptor = request.readBody(body, MAX_DESCRIPTOR_SIZE);
        if (!updatePublicKey.empty())
        {
            const std::string problem = signatureProblem(address, descriptor);
            if (!problem.empty())
            {
                poco_warning_f1(getLogger(), "Update descriptor not used: %s", problem);
                return new UpdateInfo;
            }
            poco_information(getLogger(), "Update descriptor signature verified");
        }
        std::istringstream text(descriptor);
        UpdateInfo* info = UpdateInfo::read(text);
        if (!updatePublicKey.empty())
        {
            info->signedSequence = UpdateSequence::of(descriptor);
            info->signedSha256 = PackageSha256::of(descriptor);
            info->signedEntryLists = PackageEntryList::digestsIn(descriptor);
        }
        return info;
    }
    catch (const Poco::Exception& e)
    {
        poco_debug_f1(getLogger(), "Exception reading update info: %s", e.displayText());
        poco_debug(getLogger(), request.whatFailed());
        return new UpdateInfo;
    }
}

std::string HttpUpdateSource::packageAddress(const std::string& packageName) const
{
    // Encoded before it is parsed: a name may hold a space, a '%' or a '#'.
    std::string encodedName;
    Poco::URI::encode(packageName, "?#", encodedName);
    return packageBaseUrl + encodedName;
}

/// Asks for ranges of one package and takes only a 206 reply whose
/// Content-Range names exactly what was asked for.
class HttpUpdateSource::DirectoryRanges : public RemoteDirectory::Ranges
{
public:
    DirectoryRanges(HttpUpdateSource& owner, const std::string& address, vt::util::RequestLimit& limit,
                    const UpdateSource::ArrivedBytes& arrived):
        owner(owner), address(address), limit(limit), arrived(arrived)
    {
    }

    RemoteDirectory::Piece lastBytes(Poco::UInt64 count) override
    {
        return fetch(AskedRange{std::nullopt, count});
    }

    RemoteDirectory::Piece bytesAt(Poco::UInt64 first, Poco::UInt64 count) override
    {
        return fetch(AskedRange{first, count});
    }

    /// Requests made so far.
    int requests = 0;

private:
    RemoteDirectory::Piece fetch(const AskedRange& asked)
    {
        ++requests;
        Request request(owner, limit);
        try
        {
            SentRange sent;
            std::istream& body = request.receiveRange(address, asked, std::nullopt, sent);
            RemoteDirectory::Piece piece;
            piece.first = sent.first;
            piece.total = sent.total;
            piece.bytes = request.readBody(body, static_cast<std::size_t>(asked.count));
            if (piece.bytes.size() != sent.last - sent.first + 1)
            {
                throw Poco::ProtocolException("the server sent another length than its range \"" + sent.contentRange
                                              + "\"");
            }
            limit.extend(piece.bytes.size());
            if (arrived) arrived(piece.bytes.size());
            return piece;
        }
        catch (const Poco::Exception&)
        {
            poco_debug(getLogger(), request.whatFailed());
            throw;
        }
    }

    HttpUpdateSource& owner;
    const std::string address;
    vt::util::RequestLimit& limit;
    const UpdateSource::ArrivedBytes& arrived;
};

std::optional<std::vector<RemoteDirectory::Entry>> HttpUpdateSource::readPackageDirectory(const std::string& packageName,
                                                                                         Poco::Int64 declaredSize,
                                                                                         const ArrivedBytes& arrived)
{
    // Short: the check at start asks too, and a server that holds its ranges
    // back must not hold the start; the package is then fetched whole.
    vt::util::RequestLimit limit(std::min(requestBudgetMs, DIRECTORY_BUDGET_MS), DIRECTORY_MOST_MS);
    DirectoryRanges ranges(*this, packageAddress(packageName), limit, arrived);
    try
    {
        std::vector<RemoteDirectory::Entry> entries = RemoteDirectory::read(ranges, declaredSize);
        poco_debug_f3(getLogger(), "Read the directory of %s from the server: %z entries, %d requests", packageName,
                      entries.size(), ranges.requests);
        return entries;
    }
    catch (const Poco::Exception& e)
    {
        poco_information_f2(getLogger(), "Cannot read the directory of %s from the server, so it is fetched whole: %s",
                            packageName, e.displayText());
        return std::nullopt;
    }
}

std::optional<std::string> HttpUpdateSource::readEntryList(const std::string& packageName, const ArrivedBytes& arrived)
{
    // As short as the directory's: a list that does not come soon costs
    // only the whole package.
    vt::util::RequestLimit limit(std::min(requestBudgetMs, DIRECTORY_BUDGET_MS), DIRECTORY_MOST_MS);
    Request request(*this, limit);
    try
    {
        request.send(packageAddress(packageName + PackageEntryList::FILE_SUFFIX));
        std::istream& body = request.receive();
        const Poco::Net::HTTPResponse& head = request.response();
        if (head.getStatus() != Poco::Net::HTTPResponse::HTTP_OK)
        {
            throw Poco::ProtocolException(Poco::format("the server answered %d %s", static_cast<int>(head.getStatus()),
                                                       head.getReason()));
        }
        std::ostringstream text;
        RangeProgress progress(limit, arrived);
        Poco::SharedPtr<vt::util::Downloader> copy(new vt::util::Downloader(body, text, &progress));
        copy->boundBy([&progress] { return PackageEntryList::MAX_FILE_SIZE - progress.copied(); });
        runReachable(copy);
        if (cancelled) return std::nullopt;
        if (copy->overran())
            throw Poco::DataFormatException(Poco::format("it is larger than %z bytes", PackageEntryList::MAX_FILE_SIZE));
        const bool whole = head.hasContentLength()
                               ? progress.copied() == static_cast<Poco::UInt64>(head.getContentLength64())
                               : body.eof() && !body.bad() && !limit.ended();
        if (!whole) throw Poco::IOException("the reply ended early");
        return text.str();
    }
    catch (const Poco::Exception& e)
    {
        poco_debug(getLogger(), request.whatFailed());
        if (!cancelled)
        {
            poco_information_f2(getLogger(), "Cannot read the list of the entries of %s from the server, so it is fetched whole: %s",
                                packageName, e.displayText());
        }
        return std::nullopt;
    }
}

void HttpUpdateSource::downloadPackage(const std::string& packageName, IncomingPackage& incoming)
{
    const std::string address = packageAddress(packageName);
    // One limit for all the tries, pauses included: a link that brings less
    // than MIN_PROGRESS_BYTES within a budget ends the package however often
    // it is asked again, and no link holds one longer than PACKAGE_BUDGETS budgets.
    vt::util::RequestLimit limit(requestBudgetMs, requestBudgetMs * PACKAGE_BUDGETS);
    // Progress is as much beyond the most the package had at the last
    // progress as the time limit asks of a transfer: a trickle, which
    // brings a few bytes each time, is not kept asking for ever.
    Poco::UInt64 most = incoming.received();
    bool progressed = false;
    bool startedOver = false;
    int triesLeft = TRIES_WITHOUT_PROGRESS;
    for (int tries = 1;; ++tries)
    {
        const Attempt attempt = fetchPackage(address, packageName, incoming, limit);
        if (attempt == Attempt::DONE || attempt == Attempt::STOPPED || cancelled) return;
        if (attempt == Attempt::STARTED_OVER)
        {
            // Once: a server that refuses the whole package as well is not asked again.
            if (startedOver) return;
            startedOver = true;
            continue;
        }
        if (incoming.received() >= most + vt::util::RequestLimit::MIN_PROGRESS_BYTES)
        {
            most = incoming.received();
            progressed = true;
            triesLeft = TRIES_WITHOUT_PROGRESS;
        }
        // A server that brought nothing in this run is not asked again: it
        // is down or refuses, and the start must not wait for it.
        if (!progressed) return;
        const std::string at = std::to_string(incoming.received());
        // The clock may not have looked yet: the time left tells at once.
        const auto linkTooSlow = [&] {
            if (limit.remaining() > 0) return false;
            poco_warning_f3(getLogger(), "Download of %s given up after %d tries at its time limit; %s bytes kept",
                            packageName, tries, at);
            return true;
        };
        if (linkTooSlow()) return;
        if (triesLeft == 0)
        {
            poco_warning_f2(getLogger(), "Download of %s given up after %d tries without progress", packageName,
                            TRIES_WITHOUT_PROGRESS);
            return;
        }
        if (tries >= MAX_TRIES)
        {
            poco_warning_f3(getLogger(), "Download of %s given up after %d tries; %s bytes kept", packageName, tries, at);
            return;
        }
        const long pauseMs = FIRST_PAUSE_MS << (TRIES_WITHOUT_PROGRESS - triesLeft);
        --triesLeft;
        poco_information_f3(getLogger(), "Download of %s cut at %s bytes, trying again in %ld ms", packageName, at,
                            pauseMs);
        // A pause that outlasts the limit would only end in a try without time.
        if (cancelledEvent.tryWait(std::min(pauseMs, static_cast<long>(limit.remaining().totalMilliseconds())))) return;
        if (linkTooSlow()) return;
    }
}

HttpUpdateSource::Attempt HttpUpdateSource::fetchPackage(const std::string& address, const std::string& packageName,
                                                         IncomingPackage& incoming, vt::util::RequestLimit& limit)
{
    // Failures of the exchange itself are worth another try; any other ends the package for this run.
    bool exchanging = true;
    Request request(*this, limit);
    try
    {
        Poco::Net::NameValueCollection headers;
        if (incoming.received() > 0)
        {
            const std::optional<std::string> validator = incoming.validator();
            if (!validator)
            {
                // Without a sound validator the kept bytes cannot be matched to the server's file.
                poco_warning_f1(getLogger(), "The validator kept for %s is damaged; fetching it whole", packageName);
                incoming.fromStart("");
            }
            else
            {
                headers.set("Range", "bytes=" + std::to_string(incoming.received()) + "-");
                if (!validator->empty()) headers.set("If-Range", *validator);
            }
        }
        const Poco::UInt64 from = incoming.received();
        request.send(address, headers);
        exchanging = false;
        // The package file exists from here on, as soon as the server is reached.
        if (from == 0) incoming.output();
        exchanging = true;
        std::istream& body = request.receive();
        exchanging = false;
        Attempt unusable = Attempt::CUT;
        std::optional<Poco::UInt64> length;
        std::ostream* output = placeReply(packageName, from, request.response(), incoming, length, unusable);
        if (!output) return unusable;
        // Known before the body: a package that cannot fit on the drive is not fetched.
        if (length) incoming.expectLength(*length);
        transfer(body, request, packageName, incoming);
        if (output->fail()) return Attempt::STOPPED;
        // Without a length, only a stream that neither failed nor was shut
        // down by the limit tells the end from a cut.
        const bool whole = incoming.lengthKnown() ? incoming.lengthReached()
                                                  : body.eof() && !body.bad() && !limit.ended();
        if (!whole || cancelled) return Attempt::CUT;
        incoming.replyEnded();
        return Attempt::DONE;
    }
    catch (const Poco::Exception& e)
    {
        poco_debug_f1(getLogger(), "Exception in downloadPackage: %s", e.displayText());
        poco_debug(getLogger(), request.whatFailed());
        return exchanging ? Attempt::CUT : Attempt::STOPPED;
    }
}

std::ostream* HttpUpdateSource::placeReply(const std::string& packageName, Poco::UInt64 from,
                                           const Poco::Net::HTTPResponse& response, IncomingPackage& incoming,
                                           std::optional<Poco::UInt64>& length, Attempt& unusable)
{
    if (response.hasContentLength()) length = static_cast<Poco::UInt64>(response.getContentLength64());
    // A fresh transfer takes whatever comes, as the package's digest judges it.
    if (from == 0) return &incoming.fromStart(validatorOf(response));
    const std::string at = std::to_string(from);
    switch (response.getStatus())
    {
    case Poco::Net::HTTPResponse::HTTP_PARTIAL_CONTENT:
    {
        Poco::UInt64 total = 0;
        const std::string range = response.get("Content-Range", "");
        if (!isRestFrom(range, from, total))
        {
            poco_warning_f3(getLogger(), "Cannot resume %s at %s bytes: the server sent the range \"%s\"; fetching it whole",
                            packageName, at, range);
            incoming.fromStart("");
            unusable = Attempt::STARTED_OVER;
            return nullptr;
        }
        if (length && *length != total - from)
        {
            poco_warning_f4(getLogger(),
                            "Cannot resume %s at %s bytes: the server sent %s bytes for the range \"%s\"; fetching it whole",
                            packageName, at, std::to_string(*length), range);
            incoming.fromStart("");
            unusable = Attempt::STARTED_OVER;
            return nullptr;
        }
        // The range gives the length when the reply itself does not.
        length = total - from;
        poco_information_f3(getLogger(), "Resuming %s at %s of %s bytes", packageName, at, std::to_string(total));
        return &incoming.rest();
    }
    case Poco::Net::HTTPResponse::HTTP_REQUESTED_RANGE_NOT_SATISFIABLE:
        poco_warning_f2(getLogger(), "Cannot resume %s at %s bytes: the server has no such range; fetching it whole",
                        packageName, at);
        incoming.fromStart("");
        unusable = Attempt::STARTED_OVER;
        return nullptr;
    case Poco::Net::HTTPResponse::HTTP_OK:
        // Ignored ranges, or a file changed since the kept bytes came (If-Range).
        poco_information_f2(getLogger(), "The server sent %s whole instead of from byte %s", packageName, at);
        return &incoming.fromStart(validatorOf(response));
    default:
        // An error page is not the package: the kept bytes stay for another try.
        poco_warning_f3(getLogger(), "Cannot resume %s: the server answered %d %s", packageName,
                        static_cast<int>(response.getStatus()), response.getReason());
        unusable = Attempt::CUT;
        return nullptr;
    }
}

void HttpUpdateSource::transfer(std::istream& body, Request& request, const std::string& packageName,
                                IncomingPackage& incoming)
{
    ProgressKeepsAlive progressKeepsAlive(request.limit(), incoming.progress());
    Poco::SharedPtr<vt::util::Downloader> copy(new vt::util::Downloader(body, incoming.output(), &progressKeepsAlive));
    // Nothing past the length given, the signed size or the drive's room is written.
    copy->boundBy([&incoming] { return incoming.room(); });
    runReachable(copy);
    if (copy->overran()) incoming.overran(packageName);
}

void HttpUpdateSource::runReachable(Poco::SharedPtr<vt::util::Downloader> copy)
{
    // Reachable by cancel() while it runs, and never after: it must not
    // outlive the callback it was given.
    struct Reachable
    {
        HttpUpdateSource& owner;
        Reachable(HttpUpdateSource& owner, const Poco::SharedPtr<vt::util::Downloader>& copy): owner(owner)
        {
            Poco::FastMutex::ScopedLock lock(owner.mutex);
            owner.downloader = copy;
        }
        ~Reachable()
        {
            Poco::FastMutex::ScopedLock lock(owner.mutex);
            owner.downloader = nullptr;
        }
    } reachable(*this, copy);
    // A cancel that came before the transfer became reachable must still stop it.
    if (cancelled) copy->cancel();
    copy->run();
}

bool HttpUpdateSource::fetchPackageRanges(const std::string& packageName,
                                          const std::vector<RemoteDirectory::Span>& ranges, Poco::UInt64 packageSize,
                                          std::ostream& out, const ArrivedBytes& arrived)
{
    // One request per range, each checked as the directory's are; nginx
    // would send several in one multipart reply, whose parts name their
    // ranges only in headers of their own, which a reply that is wrong in
    // one part makes harder to judge than a plain 206.
    const std::string address = packageAddress(packageName);
    vt::util::RequestLimit limit(requestBudgetMs, requestBudgetMs * PACKAGE_BUDGETS);
    try
    {
        for (const auto& range : ranges)
        {
            if (cancelled) return false;
            fetchRange(address, range, packageSize, out, limit, arrived);
        }
        poco_debug_f2(getLogger(), "Fetched %z ranges of %s", ranges.size(), packageName);
        return !cancelled;
    }
    catch (const Poco::Exception& e)
    {
        if (!cancelled)
        {
            poco_information_f2(getLogger(), "Cannot fetch the changed files of %s by ranges, so it is fetched whole: %s",
                                packageName, e.displayText());
        }
        return false;
    }
}

void HttpUpdateSource::fetchRange(const std::string& address, const RemoteDirectory::Span& range,
                                  Poco::UInt64 packageSize, std::ostream& out, vt::util::RequestLimit& limit,
                                  const ArrivedBytes& arrived)
{
    Request request(*this, limit);
    try
    {
        SentRange sent;
        std::istream& body = request.receiveRange(address, AskedRange{range.first, range.count}, packageSize, sent);
        const std::string& contentRange = sent.contentRange;
        RangeProgress progress(limit, arrived);
        Poco::SharedPtr<vt::util::Downloader> copy(new vt::util::Downloader(body, out, &progress));
        copy->boundBy([&progress, &range] { return range.count - progress.copied(); });
        runReachable(copy);
        if (cancelled) return;
        if (progress.copied() != range.count || !out.good())
        {
            throw Poco::ProtocolException("the reply to the range \"" + contentRange + "\" ended early");
        }
    }
    catch (const Poco::Exception&)
    {
        poco_debug(getLogger(), request.whatFailed());
        throw;
    }
}

void HttpUpdateSource::cancel()
{
    cancelled = true;
    cancelledEvent.set();
    Poco::FastMutex::ScopedLock lock(mutex);
    if (downloader) downloader->cancel();
    if (currentRequest) currentRequest->abort();
}

std::string HttpUpdateSource::signatureProblem(const std::string& descriptorAddress, const std::string& descriptor)
{
    const std::string address = descriptorAddress + SIGNATURE_SUFFIX;
    try
    {
        const UpdateSignature signature(updatePublicKey);

        // Bounded and cancellable like every other request. The descriptor's
        // own body has been read whole by now, so its exchange is over.
        vt::util::RequestLimit limit(requestBudgetMs);
        Request request(*this, limit);
        request.send(address);
        std::istream& body = request.receive();
        // Unlike the descriptor's, this status counts: a missing signature
        // should be named as such, not as a page that is no signature.
        if (request.response().getStatus() != Poco::Net::HTTPResponse::HTTP_OK)
            return Poco::format("no signature at %s (%d %s)", address, static_cast<int>(request.response().getStatus()),
                                request.response().getReason());

        // One byte more than the largest file accepted shows that it is too large.
        std::string signatureFile(UpdateSignature::MAX_FILE_SIZE + 1, '\0');
        body.read(&signatureFile[0], static_cast<std::streamsize>(signatureFile.size()));
        signatureFile.resize(static_cast<std::size_t>(body.gcount()));
        return signature.problemWith(descriptor, signatureFile);
    }
    catch (const Poco::InvalidArgumentException& e)
    {
        // A key that is no key verifies nothing.
        return e.displayText();
    }
    catch (const Poco::Exception& e)
    {
        return Poco::format("no signature from %s: %s", address, e.displayText());
    }
}

const std::string& HttpUpdateSource::packageBaseAddress() const
{
    return packageBaseUrl;
}

} }
