#include "vtupdater/HttpSoftwareUpdater.h"

#include "vtutil/FileUtils.h"
#include "vtutil/HttpUtils.h"
#include "vtutil/Logging.h"

#include <Poco/AutoPtr.h>
#include <Poco/DOM/DOMParser.h>
#include <Poco/DOM/Document.h>
#include <Poco/DOM/Element.h>
#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>
#include <Poco/URI.h>

#include <fstream>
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

/// The whole text of the first direct child element of that name, or an empty text.
std::string childText(const Poco::XML::Element& parent, const std::string& name)
{
    const Poco::XML::Element* child = parent.getChildElement(name);
    return child ? child->innerText() : std::string();
}

}

HttpSoftwareUpdater::HttpSoftwareUpdater(const std::string& updateServer, const std::string& updatePublicKey):
    SoftwareUpdater(vt::util::FileUtils::getProductDirectory()),
    apiAddress(withoutTrailingSlashes(updateServer) + API_PATH),
    packageBaseUrl(withoutTrailingSlashes(updateServer) + DEFAULT_PACKAGE_PATH),
    updatePublicKey(updatePublicKey)
{
    const std::string reply = fetchServerReply();
    if (reply.empty()) return;
    poco_trace_f1(getLogger(), "reply: %s", reply);

    const std::string fromReply = baseAddressFromReply(reply);
    if (!fromReply.empty()) packageBaseUrl = fromReply;
}

HttpSoftwareUpdater::~HttpSoftwareUpdater() = default;

std::string HttpSoftwareUpdater::fetchServerReply() const
{
    for (int attempt = LAST_ATTEMPT; attempt >= 0; --attempt)
    {
        try
        {
            Poco::SharedPtr<Poco::Net::HTTPClientSession> session =
                vt::util::HttpUtils::sendGetRequest(Poco::URI(apiAddress));
            Poco::Net::HTTPResponse response;
            std::istream& body = session->receiveResponse(response);
            std::string reply;
            Poco::StreamCopier::copyToString(body, reply);
            return reply;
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
        poco_debug(getLogger(), "Retrying...");
    }
    return "";
}

std::string HttpSoftwareUpdater::baseAddressFromReply(const std::string& reply)
{
    std::string address;
    try
    {
        Poco::XML::DOMParser parser;
        Poco::AutoPtr<Poco::XML::Document> document(parser.parseString(reply));
        const Poco::XML::Element* root = document->documentElement();
        if (!root) return "";
        address = childText(*root, "url") + "/" + childText(*root, "bucket") + "/" + childText(*root, "folder") + "/";

        // Certificates are what make the packages trustworthy, so a reply must
        // not be able to send us to a plain-text location.
        if (Poco::URI(address).getScheme() == "https") return address;
    }
    catch (const Poco::Exception& e)
    {
        poco_warning_f1(getLogger(), "Update API reply not understood, using the default location: %s",
                        e.displayText());
        return "";
    }
    poco_warning_f1(getLogger(), "Update API reply names a location that is not https, using the default: %s",
                    address);
    return "";
}

UpdateInfo* HttpSoftwareUpdater::readUpdateInfo(const std::string& fileName)
{
    const std::string address = packageBaseUrl + fileName;
    poco_trace_f1(getLogger(), "Reading update file: %s", address);
    try
    {
        Poco::SharedPtr<Poco::Net::HTTPClientSession> session =
            vt::util::HttpUtils::sendGetRequest(Poco::URI(address));
        Poco::Net::HTTPResponse response;
        std::istream& body = session->receiveResponse(response);
        if (updatePublicKey.empty()) return UpdateInfo::read(body);

        // The signature covers the exact bytes, so they are read before anything is parsed.
        std::string descriptor;
        Poco::StreamCopier::copyToString(body, descriptor);
        const std::string problem = signatureProblem(address, descriptor);
        if (!problem.empty())
        {
            poco_warning_f1(getLogger(), "Update descriptor not used: %s", problem);
            return new UpdateInfo;
        }
        poco_information(getLogger(), "Update descriptor signature verified");
        std::istringstream verified(descriptor);
        return UpdateInfo::read(verified);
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
        Poco::SharedPtr<Poco::Net::HTTPClientSession> session =
            vt::util::HttpUtils::sendGetRequest(Poco::URI(packageBaseUrl + packageName));
        // A file that cannot be opened leaves the stream failed; the copy then does nothing.
        std::ofstream file(localPath, std::ios::binary | std::ios::trunc);
        Poco::Net::HTTPResponse response;
        std::istream& body = session->receiveResponse(response);

        Poco::SharedPtr<vt::util::Downloader> current(new vt::util::Downloader(body, file, this));
        setDownloader(current);
        // A cancel that came after the previous transfer but before this one
        // became reachable must still stop it.
        if (isCancelled()) current->cancel();
        current->run();
        file.close();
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
}

std::string HttpSoftwareUpdater::signatureProblem(const std::string& descriptorAddress,
                                                  const std::string& descriptor) const
{
    const std::string address = descriptorAddress + SIGNATURE_SUFFIX;
    try
    {
        const UpdateSignature signature(updatePublicKey);

        Poco::SharedPtr<Poco::Net::HTTPClientSession> session =
            vt::util::HttpUtils::sendGetRequest(Poco::URI(address));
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
