#include "vtupdater/HttpSoftwareUpdater.h"

#include "vtupdater/ApiReply.h"

#include "vtutil/HttpUtils.h"
#include "vtutil/Logging.h"

#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/URI.h>

#include <Poco/Timestamp.h>

#include <optional>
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

class HttpSoftwareUpdater::CurrentRequest
{
public:
    CurrentRequest(HttpSoftwareUpdater& owner, vt::util::RequestLimit& limit): owner(owner)
    {
        Poco::FastMutex::ScopedLock lock(owner.requestMutex);
        owner.currentRequest = &limit;
        // A cancel that came before this request must end it too.
        if (owner.isCancelled()) limit.abort();
    }

    ~CurrentRequest()
    {
        Poco::FastMutex::ScopedLock lock(owner.requestMutex);
        owner.currentRequest = nullptr;
    }

    CurrentRequest(const CurrentRequest&) = delete;
    CurrentRequest& operator=(const CurrentRequest&) = delete;

private:
    HttpSoftwareUpdater& owner;
};

HttpSoftwareUpdater::HttpSoftwareUpdater(const vt::util::ProductPaths& paths, const std::string& updateServer,
                                         long requestBudgetMs, const std::string& updatePublicKey):
    SoftwareUpdater(paths),
    requestBudgetMs(requestBudgetMs),
    apiAddress(withoutTrailingSlashes(updateServer) + API_PATH),
    packageBaseUrl(withoutTrailingSlashes(updateServer) + DEFAULT_PACKAGE_PATH),
    updatePublicKey(updatePublicKey)
{
    const std::string reply = fetchServerReply();
    if (reply.empty()) return;
    poco_trace_f1(getLogger(), "reply: %s", reply);

    const std::string fromReply = ApiReply::packageBaseAddress(reply);
    if (!fromReply.empty()) packageBaseUrl = fromReply;
}

HttpSoftwareUpdater::~HttpSoftwareUpdater() = default;

std::string HttpSoftwareUpdater::fetchServerReply()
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
        std::optional<vt::util::RequestLimit> limit;
        try
        {
            limit.emplace(left);
            CurrentRequest current(*this, *limit);
            Poco::SharedPtr<Poco::Net::HTTPClientSession> session =
                vt::util::HttpUtils::sendGetRequest(Poco::URI(apiAddress), *limit);
            Poco::Net::HTTPResponse response;
            std::istream& body = session->receiveResponse(response);
            return vt::util::HttpUtils::readBody(body, MAX_REPLY_SIZE, *limit);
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
        if (limit && limit->ended())
        {
            poco_warning_f1(getLogger(), "Update API gave no answer within %ld ms", requestBudgetMs);
            return "";
        }
        poco_debug(getLogger(), "Retrying...");
    }
    return "";
}

UpdateInfo* HttpSoftwareUpdater::readUpdateInfo(const std::string& fileName)
{
    const std::string address = packageBaseUrl + fileName;
    poco_trace_f1(getLogger(), "Reading update file: %s", address);
    try
    {
        vt::util::RequestLimit limit(requestBudgetMs);
        CurrentRequest current(*this, limit);
        Poco::SharedPtr<Poco::Net::HTTPClientSession> session =
            vt::util::HttpUtils::sendGetRequest(Poco::URI(address), limit);
        Poco::Net::HTTPResponse response;
        std::istream& body = session->receiveResponse(response);
        // The signature covers the exact bytes, so they are read before anything is parsed.
        const std::string descriptor = vt::util::HttpUtils::readBody(body, MAX_DESCRIPTOR_SIZE, limit);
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
        return UpdateInfo::read(text);
    }
    catch (const Poco::Exception& e)
    {
        poco_debug_f1(getLogger(), "Exception reading update info: %s", e.displayText());
        return new UpdateInfo;
    }
}

void HttpSoftwareUpdater::downloadPackage(const std::string& packageName, const std::string& localPath)
{
    try
    {
        vt::util::RequestLimit limit(requestBudgetMs);
        CurrentRequest current(*this, limit);
        Poco::SharedPtr<Poco::Net::HTTPClientSession> session =
            vt::util::HttpUtils::sendGetRequest(Poco::URI(packageBaseUrl + packageName), limit);
        // The engine digests and unpacks the bytes as they are written.
        std::ostream& file = packageOutput(localPath);
        Poco::Net::HTTPResponse response;
        std::istream& body = session->receiveResponse(response);
        // Known before the body: a package that cannot fit on the drive is not fetched.
        if (response.hasContentLength())
        {
            packageLength(localPath, static_cast<Poco::UInt64>(response.getContentLength64()));
        }

        ProgressKeepsAlive progressKeepsAlive(limit, *this);
        Poco::SharedPtr<vt::util::Downloader> transfer(new vt::util::Downloader(body, file, &progressKeepsAlive));
        setDownloader(transfer);
        // A cancel that came after the previous transfer but before this one
        // became reachable must still stop it.
        if (isCancelled()) transfer->cancel();
        transfer->run();
        // The Downloader must not outlive the callback it was given.
        setDownloader(nullptr);
    }
    catch (const Poco::Exception& e)
    {
        poco_debug_f1(getLogger(), "Exception in downloadPackage: %s", e.displayText());
    }
}

void HttpSoftwareUpdater::cancel()
{
    SoftwareUpdater::cancel();
    // Our own reference keeps the Downloader alive while we call it, even if
    // the worker replaces it at the same moment.
    Poco::SharedPtr<vt::util::Downloader> current;
    {
        Poco::FastMutex::ScopedLock lock(downloaderMutex);
        current = downloader;
    }
    if (current) current->cancel();

    Poco::FastMutex::ScopedLock lock(requestMutex);
    if (currentRequest) currentRequest->abort();
}

std::string HttpSoftwareUpdater::signatureProblem(const std::string& descriptorAddress, const std::string& descriptor)
{
    const std::string address = descriptorAddress + SIGNATURE_SUFFIX;
    try
    {
        const UpdateSignature signature(updatePublicKey);

        // Bounded and cancellable like every other request. The descriptor's
        // own body has been read whole by now, so its exchange is over.
        vt::util::RequestLimit limit(requestBudgetMs);
        CurrentRequest current(*this, limit);
        Poco::SharedPtr<Poco::Net::HTTPClientSession> session =
            vt::util::HttpUtils::sendGetRequest(Poco::URI(address), limit);
        Poco::Net::HTTPResponse response;
        std::istream& body = session->receiveResponse(response);
        // Unlike the descriptor's, this status counts: a missing signature
        // should be named as such, not as a page that is no signature.
        if (response.getStatus() != Poco::Net::HTTPResponse::HTTP_OK)
            return Poco::format("no signature at %s (%d %s)", address, static_cast<int>(response.getStatus()),
                                response.getReason());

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

void HttpSoftwareUpdater::setDownloader(const Poco::SharedPtr<vt::util::Downloader>& current)
{
    Poco::FastMutex::ScopedLock lock(downloaderMutex);
    downloader = current;
}

const std::string& HttpSoftwareUpdater::packageBaseAddress() const
{
    return packageBaseUrl;
}

} }
