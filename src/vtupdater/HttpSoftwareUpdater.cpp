/*
 * Creates one HttpUpdateSource and gives it both to the SoftwareUpdater base, which is built
 * first, and to the member here, through which packageBaseAddress() asks it for the address.
 */
#include "vtupdater/HttpSoftwareUpdater.h"

namespace vt { namespace updater {

HttpSoftwareUpdater::HttpSoftwareUpdater(const vt::util::ProductPaths& paths, const std::string& updateServer,
                                         long requestBudgetMs, const std::string& updatePublicKey):
    HttpSoftwareUpdater(paths, new HttpUpdateSource(updateServer, requestBudgetMs, updatePublicKey))
{
}

HttpSoftwareUpdater::HttpSoftwareUpdater(const vt::util::ProductPaths& paths,
                                         const Poco::SharedPtr<HttpUpdateSource>& server):
    SoftwareUpdater(paths, server),
    server(server)
{
}

// The answer changes when the source's locate() finds another address in the server's reply.
const std::string& HttpSoftwareUpdater::packageBaseAddress() const
{
    return server->packageBaseAddress();
}

} }
