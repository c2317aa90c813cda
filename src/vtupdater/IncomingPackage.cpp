/*
 * Stands between an update source and the StreamedPackage that takes the bytes, and ends the
 * transfer of a package that is too long. An announced length is checked in expectLength, the
 * bytes that really arrive in SizeBound::progress; both use the size set by bindToSignedSize, so
 * that call has to come first.
 */
#include "vtupdater/IncomingPackage.h"

#include "vtutil/Logging.h"

#include <Poco/Exception.h>
#include <Poco/Format.h>

#include <string>

namespace vt { namespace updater {

IncomingPackage::IncomingPackage(StreamedPackage& package, vt::util::DownloaderCallback& progress):
    package(package),
    chunks(progress)
{
}

void IncomingPackage::expectLength(Poco::UInt64 bytes)
{
    if (signedSize > 0 && bytes > signedSize)
    {
        refuse(Poco::format("Package refused: the server announces %s bytes where the signed descriptor gives %s",
                            std::to_string(bytes), std::to_string(signedSize)));
    }
    const std::string problem = package.expectIncoming(bytes);
    if (!problem.empty()) refuse(problem);
}

void IncomingPackage::bindToSignedSize(Poco::Int64 size)
{
    // A negative size would convert to a huge unsigned bound.
    signedSize = size > 0 ? static_cast<Poco::UInt64>(size) : 0;
}

std::ostream& IncomingPackage::output()
{
    if (!stream) stream = &package.receive();
    return *stream;
}

vt::util::DownloaderCallback& IncomingPackage::progress()
{
    return bound;
}

bool IncomingPackage::refused() const
{
    return wasRefused;
}

void IncomingPackage::refuse(const std::string& problem)
{
    poco_warning(vt::util::getLogger(), problem);
    // Set before the throw: HttpUpdateSource::downloadPackage catches the exception, so this flag
    // is what remains of the refusal.
    wasRefused = true;
    throw Poco::IOException(problem);
}

void IncomingPackage::SizeBound::progress(int count)
{
    // The chunk is already stored; the transfer ends with it, and the
    // engine throws the package away.
    owner.received += static_cast<Poco::UInt64>(count > 0 ? count : 0);
    // With 1000 bytes signed, two chunks of 600 end the transfer at the second, which is not
    // passed on to chunks.
    if (owner.signedSize > 0 && owner.received > owner.signedSize)
    {
        owner.refuse(Poco::format("Package refused: the server sent more than the %s bytes the signed descriptor gives",
                                  std::to_string(owner.signedSize)));
    }
    owner.chunks.progress(count);
}

} }
