#include "vtupdater/HttpUpdateSource.h"

#include "vtupdater/ApiReply.h"
#include "vtupdater/UpdateSequence.h"
#include "vtutil/transport/HttpUtils.h"
#include "vtutil/Logging.h"

#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Timestamp.h>
#include <Poco/URI.h>

#include <memory>
#include <sstream>

namespace vt { namespace updater {

using vt::util::getLogger;

namespace {

const char* const API_PATH = "/api";
const char* const DEFAULT_PACKAGE_PATH = "/sw/00-updates/";
const int LAST_ATTEMPT = 4;
/// Appended to the descriptor's address to get its signature's.
const char* const SIGNATURE_SUFFIX = ".sig";

std::string withoutTrailingSlashes(std::string address)
{
    while (!address.empty() && address.back() == '/') address.pop_back();
    return address;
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

class HttpUpdateSource::Request
{
public:
    Request(HttpUpdateSource& owner, long budgetMs): owner(owner), bound(budgetMs)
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
    }

    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    /// Connects and sends the GET. Throws Poco::Exception.
    void send(const std::string& address)
    {
        session = vt::util::HttpUtils::sendGetRequest(Poco::URI(address), bound);
    }
    /// Reads the response's head; the body follows on the stream, valid
    /// while the request lives. Throws Poco::Exception.
    std::istream& receive() { return session->receiveResponse(head); }
    /// The rest of the body as text. Throws Poco::Exception (see HttpUtils::readBody).
    std::string readBody(std::istream& body, std::size_t maxSize) const
    {
        return vt::util::HttpUtils::readBody(body, maxSize, bound);
    }

    vt::util::RequestLimit& limit() { return bound; }
    const Poco::Net::HTTPResponse& response() const { return head; }

private:
    HttpUpdateSource& owner;
    vt::util::RequestLimit bound;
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
        std::unique_ptr<Request> request;
        try
        {
            request = std::make_unique<Request>(*this, left);
            request->send(apiAddress);
            std::istream& body = request->receive();
            return request->readBody(body, MAX_REPLY_SIZE);
        }
        catch (const Poco::Exception& e)
        {
            poco_warning(getLogger(), e.displayText());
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
        if (request && request->limit().ended())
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
    try
    {
        Request request(*this, requestBudgetMs);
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
        if (!updatePublicKey.empty()) info->signedSequence = UpdateSequence::of(descriptor);
        return info;
    }
    catch (const Poco::Exception& e)
    {
        poco_debug_f1(getLogger(), "Exception reading update info: %s", e.displayText());
        return new UpdateInfo;
    }
}

void HttpUpdateSource::downloadPackage(const std::string& packageName, IncomingPackage& incoming)
{
    try
    {
        Request request(*this, requestBudgetMs);
        request.send(packageBaseUrl + packageName);
        // The package file exists from here on, as soon as the server is reached.
        incoming.output();
        std::istream& body = request.receive();
        // Known before the body: a package that cannot fit on the drive is not fetched.
        if (request.response().hasContentLength())
        {
            incoming.expectLength(static_cast<Poco::UInt64>(request.response().getContentLength64()));
        }
        transfer(body, request, incoming);
    }
    catch (const Poco::Exception& e)
    {
        poco_debug_f1(getLogger(), "Exception in downloadPackage: %s", e.displayText());
    }
}

void HttpUpdateSource::transfer(std::istream& body, Request& request, IncomingPackage& incoming)
{
    ProgressKeepsAlive progressKeepsAlive(request.limit(), incoming.progress());
    Poco::SharedPtr<vt::util::Downloader> copy(new vt::util::Downloader(body, incoming.output(), &progressKeepsAlive));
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

void HttpUpdateSource::cancel()
{
    cancelled = true;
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
        Request request(*this, requestBudgetMs);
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
