#pragma once

#include "vtutil/storage/FileOperations.h"
#include "vtutil/ProductPaths.h"

namespace vt { namespace updater {

/// What earlier runs' downloads left in the temporary folder. A stick pulled
/// during a download can leave a package file's later bytes, and the files
/// unpacked from them, in clusters the drive counts as free: whatever the
/// next run writes may be given the same clusters. So before a run writes
/// anything, every kept package file is cut to what is known to be on the
/// drive (KeptPackage) and the unpack folder of every download goes; a
/// package whose installation has a record is left to its settling.
class KeptDownloads
{
public:
    KeptDownloads() = delete;
    /// Trims what downloads left in the temporary folder of paths. Never
    /// throws Poco::Exception (a failure is logged: the next run tries
    /// again), except Poco::FileReadOnlyException when the drive turned
    /// read-only.
    static void trimAll(const vt::util::ProductPaths& paths, vt::util::FileOperations& files);

private:
    /// Trims one package's folder, named by its digest.
    static void trim(const vt::util::ProductPaths& paths, vt::util::FileOperations& files, const std::string& name);
};

} }
