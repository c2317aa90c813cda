#pragma once

#include "vtupdater/PackageFolder.h"
#include "vtupdater/RunProgress.h"
#include "vtupdater/UpdateSource.h"
#include "vtupdater/descriptor/UpdateInfo.h"
#include "vtupdater/download/ChangedEntries.h"
#include "vtupdater/unpack/OnePassReader.h"
#include "vtupdater/unpack/UnpackResult.h"
#include "vtutil/storage/FileOperations.h"

#include <atomic>
#include <memory>
#include <optional>

namespace vt { namespace updater {

/// One package's way onto the drive: a right copy already in its folder is
/// used as it is, a part kept from an earlier run is continued, anything
/// else is fetched whole; the bytes are unpacked in the same pass as they
/// are stored. Worker thread.
class PackageDownload
{
public:
    /// Everything given must outlive the object. signedSha256 is there for
    /// a signed descriptor: the package's SHA-256 it gives (empty when it
    /// gives none, and the package is then refused), and the entry's size
    /// also bounds what may arrive.
    PackageDownload(const UpdateEntry& entry, const PackageFolder& folder, UpdateSource& source, RunProgress& progress,
                    vt::util::FileOperations& files, const std::atomic<bool>& cancelled,
                    const std::optional<std::string>& signedSha256);

    /// Has each entry checked as it arrives (ZipStreamUnpacker::checkEntries):
    /// from the first one the drive keeps out, nothing more is unpacked, and
    /// once the package is here whole it is refused with that warning; what
    /// was unpacked goes, the package file stays, so that the next start
    /// refuses it without fetching it again. Before downloadEntry().
    void checkEntries(const ZipStreamUnpacker::EntryCheck& check);
    /// True when downloadEntry() refused the package for an entry the drive keeps out.
    bool keptOut() const;

    /// Fetches the package, or the rest of it, unless already there: what it
    /// unpacked to when the file has the right digest, nothing otherwise
    /// (logged; a transfer cut short leaves its bytes for the next run).
    /// Throws Poco::Exception.
    std::optional<UnpackResult> downloadEntry();
    /// Fetches only the entries chosen (ChangedEntries) by ranges into the
    /// partial package (PackageFolder::partsFile) and unpacks it in the same
    /// pass: what it unpacked to, with its digest and the files that stay,
    /// when every entry agrees with the package's directory and its
    /// companion; nothing otherwise (one line at information saying why,
    /// the partial package gone, the bar as before), and the package is then
    /// to be fetched whole. With a signed list (Choice::boundSha256) every
    /// entry must also unpack to its signed SHA-256. Throws Poco::Exception.
    std::optional<UnpackResult> downloadChanged(const ChangedEntries::Choice& choice);

private:
    /// What one transfer brought.
    struct Transfer
    {
        std::string md5;        ///< of the whole file; empty when it could not be written
        std::string sha256;     ///< of the whole file, when a signed descriptor asks for it
        bool refused = false;   ///< too big for the drive, or past its signed size
        bool complete = true;   ///< false unless a reply was read to its end: the bytes stay for the next try
        std::string keptOut;    ///< the warning for an entry the drive keeps out, which ended the unpacking
    };

    /// True when a right copy of the package is already in its folder.
    /// Reading it to check also unpacks it. A part of the package (its
    /// digest is not the package's) is left in the pass, ready to be
    /// continued; anything else in its place is deleted.
    bool isDownloaded();
    /// Has the source write the package, or the rest of the part in the
    /// pass, into the pass. Throws Poco::Exception, with the pass ended.
    Transfer fetch();
    /// A fresh, empty unpack folder and the pass that fills it. Throws Poco::Exception.
    void startUnpacking();
    /// The same for the partial package, which is never continued.
    void startUnpackingParts();
    /// Gives up a partial package: its pass, its file, and its bytes in the bar.
    void dropParts(Poco::Int64 counted, Poco::Int64 notFetched);
    /// Why what the pass unpacked is not what the choice's signed list
    /// binds, or an empty text (also when no list binds it).
    static std::string notAsSigned(const ChangedEntries::Choice& choice, const UnpackResult& result);
    /// Ends the pass and removes what it unpacked.
    void dropPass();
    /// Judges what the pass unpacked, for the install phase.
    std::optional<UnpackResult> keepUnpacked();
    /// True unless a signed descriptor gives the package another SHA-256
    /// than sha256 (logged once).
    bool sha256Holds(const std::string& sha256) const;

    const UpdateEntry& entry;
    const PackageFolder& folder;
    UpdateSource& source;
    RunProgress& progress;
    vt::util::FileOperations& files;
    const std::atomic<bool>& cancelled;
    const std::optional<std::string> signedSha256;
    const bool sizesBind;
    ZipStreamUnpacker::EntryCheck entryCheck;
    /// The pass over the package's bytes in progress, if any.
    std::unique_ptr<OnePassReader> pass;
    /// The package was refused for an entry the drive keeps out.
    bool refusedForEntry = false;
    /// A kept copy had the right MD5 and another SHA-256 than the signed one.
    bool twinRefused = false;
};

} }
