// Reads the update API's reply: where the update files live.
#include "vtupdater/descriptor/ApiReply.h"

#include "vtutil/Logging.h"

#include <Poco/AutoPtr.h>
#include <Poco/DOM/DOMParser.h>
#include <Poco/DOM/Document.h>
#include <Poco/DOM/Element.h>
#include <Poco/Exception.h>
#include <Poco/URI.h>

namespace vt { namespace updater {

using vt::util::getLogger;

namespace {

/// The whole text of the first direct child element of that name, or an empty text.
std::string childText(const Poco::XML::Element& parent, const std::string& name)
{
    const Poco::XML::Element* child = parent.getChildElement(name);
    return child ? child->innerText() : std::string();
}

}

std::string ApiReply::packageBaseAddress(const std::string& reply)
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

} }
