#pragma once

#include "vtutil/storage/FileOperations.h"
#include "vtutil/ProductPaths.h"

#include <string>

namespace vt { namespace updater {

/// What earlier runs left in the temporary folder part-way: every install
/// record, settled by its PackageInstall, and package folders that a cut
/// left at the end of their clean-up.
class InterruptedInstalls
{
public:
    InterruptedInstalls() = delete;
    /// Finishes, or when that is not possible undoes, every installation
    /// whose record was left behind, and clears its folders; one log line
    /// each. Never throws Poco::Exception (failures are logged; the record
    /// then stays for the next run), except Poco::FileReadOnlyException when
    /// the drive turned read-only: then nothing more may be tried on it.
    static void settleAll(const vt::util::ProductPaths& paths, vt::util::FileOperations& files);

private:
    /// Settles the installation whose record is recordFile.
    static void settle(const vt::util::ProductPaths& paths, vt::util::FileOperations& files,
                       const std::string& recordFile);
};

} }
