#include "vtupdater/IncomingPackage.h"

#include "vtutil/Logging.h"

#include <Poco/Exception.h>

namespace vt { namespace updater {

IncomingPackage::IncomingPackage(StreamedPackage& package, vt::util::DownloaderCallback& progress):
    package(package),
    chunks(progress)
{
}

void IncomingPackage::expectLength(Poco::UInt64 bytes)
{
    const std::string problem = package.expectIncoming(bytes);
    if (problem.empty()) return;
    poco_warning(vt::util::getLogger(), problem);
    refused = true;
    throw Poco::IOException(problem);
}

std::ostream& IncomingPackage::output()
{
    if (!stream) stream = &package.receive();
    return *stream;
}

vt::util::DownloaderCallback& IncomingPackage::progress()
{
    return chunks;
}

bool IncomingPackage::refusedForSpace() const
{
    return refused;
}

} }
