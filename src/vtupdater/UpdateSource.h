#pragma once

#include "vtupdater/download/IncomingPackage.h"
#include "vtupdater/download/RemoteDirectory.h"
#include "vtupdater/descriptor/UpdateInfo.h"

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace vt { namespace updater {

/// Where the update engine gets the descriptor and the packages from. The
/// engine owns the drive: a source only fetches, and writes every package
/// into the engine's own IncomingPackage, which is the one way its bytes
/// reach the drive.
class UpdateSource
{
public:
    virtual ~UpdateSource() = default;

    /// Finds where the update files live; the engine calls it once, before
    /// the first descriptor is read. Never throws Poco::Exception.
    virtual void locate() = 0;
    /// A new descriptor, owned by the caller, read from the source. Never
    /// null; a failed fetch gives an empty descriptor rather than an
    /// exception. Never throws Poco::Exception.
    virtual UpdateInfo* readUpdateInfo(const std::string& fileName) = 0;
    /// Writes the named package into incoming as it arrives, telling
    /// incoming.progress() of every chunk, and stops early after cancel().
    /// When incoming already holds the package's first bytes, a source may
    /// fetch only the rest and write it into incoming.rest(); otherwise it
    /// writes the whole package into output() or fromStart(). Once a reply
    /// has been read to its end, the source tells incoming.replyEnded(), and
    /// only then may a wrong digest throw the bytes away. A failed or
    /// cancelled transfer leaves what arrived for the next try or start. May
    /// throw Poco::Exception.
    virtual void downloadPackage(const std::string& packageName, IncomingPackage& incoming) = 0;
    /// Told the bytes of each piece that arrives.
    using ArrivedBytes = std::function<void(Poco::UInt64)>;
    /// The directory of the named package, whose size the descriptor gives
    /// as declaredSize, read without fetching the package; none when this
    /// source cannot give it (the reason logged at information): the package
    /// is then fetched whole as it would be anyway. A source that cannot
    /// read parts of a package always answers none. Never throws
    /// Poco::Exception.
    virtual std::optional<std::vector<RemoteDirectory::Entry>> readPackageDirectory(const std::string& packageName,
                                                                                   Poco::Int64 declaredSize,
                                                                                   const ArrivedBytes& arrived)
    {
        (void)packageName;
        (void)declaredSize;
        (void)arrived;
        return std::nullopt;
    }
    /// Writes the bytes of each of ranges of the named package, which the
    /// server holds as packageSize bytes, one range after the other into
    /// out, telling arrived of each piece; true once all arrived exactly as
    /// asked for. False (the reason logged at information) when the source
    /// cannot give them or they are not the ranges asked for, or after
    /// cancel(): what out holds is then of no use. A source that cannot read
    /// parts of a package always answers false. Never throws Poco::Exception.
    virtual bool fetchPackageRanges(const std::string& packageName, const std::vector<RemoteDirectory::Span>& ranges,
                                    Poco::UInt64 packageSize, std::ostream& out, const ArrivedBytes& arrived)
    {
        (void)packageName;
        (void)ranges;
        (void)packageSize;
        (void)out;
        (void)arrived;
        return false;
    }
    /// The text of the named package's signed list of entries
    /// (PackageEntryList), fetched beside it, telling arrived of each piece;
    /// none when this source cannot give it (the reason logged at
    /// information): the package is then fetched whole. Never throws
    /// Poco::Exception.
    virtual std::optional<std::string> readEntryList(const std::string& packageName, const ArrivedBytes& arrived)
    {
        (void)packageName;
        (void)arrived;
        return std::nullopt;
    }
    /// Ends the request in progress at once, and every later one. Any
    /// thread, any number of times.
    virtual void cancel() = 0;
};

} }
