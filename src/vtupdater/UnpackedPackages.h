#pragma once

#include "vtupdater/PackageFolder.h"
#include "vtupdater/unpack/UnpackResult.h"
#include "vtutil/storage/FileOperations.h"

#include <atomic>
#include <map>
#include <string>

namespace vt { namespace updater {

/// The hand-over from a run's download phase to its install phase: what each
/// package unpacked to while its bytes arrived, by package digest. Worker thread.
class UnpackedPackages
{
public:
    /// files must outlive the object; cancelled stops an unpacking on the way.
    UnpackedPackages(vt::util::FileOperations& files, const std::atomic<bool>& cancelled);
    /// Keeps what the package with that digest unpacked to.
    void keep(const std::string& packageMd5, UnpackResult unpacked);
    /// What was kept for the package, once; after that (the same package for
    /// another target folder) the outcome of unpacking its package file again.
    UnpackResult take(const PackageFolder& folder, const std::string& packageMd5);
    /// Forgets what was kept for the package, if anything.
    void drop(const std::string& packageMd5);

private:
    /// Unpacks the package file into a fresh unpack folder in one pass,
    /// checking the archive and every file against its companion digest. A
    /// failure is the outcome's problem. Never throws Poco::Exception.
    UnpackResult unpack(const PackageFolder& folder);

    vt::util::FileOperations& files;
    const std::atomic<bool>& cancelled;
    std::map<std::string, UnpackResult> kept;
};

} }
