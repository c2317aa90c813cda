/*
 * Builds an updater on a folder source and keeps hold of that source, so a test can reach its
 * counts and hook.
 */
#include "support/FolderUpdater.h"

#include "vtutil/Constants.h"

namespace vt { namespace test {

FolderUpdater::FolderUpdater(const vt::util::ProductPaths& paths, const std::string& serverFolder):
    FolderUpdater(paths, new FolderSource(serverFolder))
{
}

// The transfers reference points into the source, which folder keeps alive; folder must therefore
// be declared before it.
FolderUpdater::FolderUpdater(const vt::util::ProductPaths& paths, const Poco::SharedPtr<FolderSource>& source):
    SoftwareUpdater(paths, source),
    folder(source),
    transfers(folder->transfers)
{
    setUpdateFile(vt::UPDATE_FILE_NAME);
}

} }
