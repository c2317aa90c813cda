#pragma once

#include "vtupdater/download/HttpUpdateSource.h"
#include "vtupdater/SoftwareUpdater.h"

#include <Poco/SharedPtr.h>

#include <string>

namespace vt { namespace updater {

/// The update engine fed from the update server over HTTPS (HttpUpdateSource).
class HttpSoftwareUpdater : public SoftwareUpdater
{
public:
    /// Works on the product directory of paths and its folders, with the
    /// update server at updateServer (see HttpUpdateSource for the other
    /// arguments). Sends nothing before the check or the run. Never throws
    /// Poco::Exception.
    HttpSoftwareUpdater(const vt::util::ProductPaths& paths, const std::string& updateServer,
                        long requestBudgetMs = vt::util::RequestLimit::DEFAULT_BUDGET_MS,
                        const std::string& updatePublicKey = UpdateSignature::builtInKey());

    /// The address that the descriptor's and packages' names are appended to; ends in "/".
    const std::string& packageBaseAddress() const;

private:
    HttpSoftwareUpdater(const vt::util::ProductPaths& paths, const Poco::SharedPtr<HttpUpdateSource>& server);

    Poco::SharedPtr<HttpUpdateSource> server;
};

} }
