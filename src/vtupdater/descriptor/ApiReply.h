#pragma once

#include <string>

namespace vt { namespace updater {

/// The update API's reply: an XML document whose root holds "url", "bucket"
/// and "folder", which together name where the update files live. No instances.
class ApiReply
{
public:
    ApiReply() = delete;

    /// "<url>/<bucket>/<folder>/" from the reply, or an empty text when the
    /// reply is not XML or does not name an https address (logged as a
    /// warning). Never throws.
    static std::string packageBaseAddress(const std::string& reply);
};

} }
