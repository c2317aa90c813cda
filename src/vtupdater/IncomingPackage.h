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

    /// The package's size as a signed descriptor gives it: a length or a
    /// transfer beyond it is refused. A size of 0 or less sets no bound.
    void bindToSignedSize(Poco::Int64 signedSize);

    /// True when expectLength refused the package, or the transfer went past its signed size.
    bool refused() const;

private:
    /// Counts the chunks on their way to the engine and ends the transfer
    /// (Poco::IOException) once they pass the signed size.
    class SizeBound : public vt::util::DownloaderCallback
    {
    public:
        SizeBound(IncomingPackage& owner): owner(owner) {}
        void progress(int count) override;

    private:
        IncomingPackage& owner;
    };

    /// Refuses the package with one warning and throws Poco::IOException.
    [[noreturn]] void refuse(const std::string& problem);

    StreamedPackage& package;
    vt::util::DownloaderCallback& chunks;
    SizeBound bound{*this};
    std::ostream* stream = nullptr;
    bool wasRefused = false;
    /// 0: no bound.
    Poco::UInt64 signedSize = 0;
    Poco::UInt64 received = 0;
};

} }
