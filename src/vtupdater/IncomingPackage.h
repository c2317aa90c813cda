#pragma once

#include "vtupdater/StreamedPackage.h"
#include "vtutil/transport/DownloaderCallback.h"

#include <Poco/Types.h>

#include <ostream>

namespace vt { namespace updater {

/// A package on its way from an update source onto the drive: the source
/// writes the bytes into output() as they arrive, and the engine stores,
/// digests and unpacks them in the same pass.
class IncomingPackage
{
public:
    /// package and progress must outlive the object.
    IncomingPackage(StreamedPackage& package, vt::util::DownloaderCallback& progress);

    /// The package's length as the source learned it, before any of its
    /// bytes. A package that cannot fit on the drive (with what the drive
    /// keeps free) is refused with one warning giving the figures, and
    /// Poco::IOException is thrown: the source then reads nothing of it.
    void expectLength(Poco::UInt64 bytes);
    /// The stream to write the package's bytes to; the package file is
    /// created (or truncated) at the first call. Throws Poco::Exception when
    /// it cannot be created.
    std::ostream& output();
    /// To be told the size of every chunk written. Its progress() may throw
    /// Poco::Exception to end the transfer (the drive was pulled).
    vt::util::DownloaderCallback& progress();

    /// True when expectLength refused the package.
    bool refusedForSpace() const;

private:
    StreamedPackage& package;
    vt::util::DownloaderCallback& chunks;
    std::ostream* stream = nullptr;
    bool refused = false;
};

} }
