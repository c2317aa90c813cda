// Keeps the names a cut may have left sharing one space, never to touch them again.
#include "vtupdater/install/AfterCutFolder.h"

#include "vtupdater/PackageFolder.h"
#include "vtutil/FileTools.h"
#include "vtutil/FileUtils.h"
#include "vtutil/Logging.h"
#include "vtutil/PathRules.h"
#include "vtutil/storage/PathKind.h"

#include <Poco/Path.h>

namespace vt { namespace updater {

using vt::util::FileUtils;
using vt::util::PathKind;

AfterCutFolder::AfterCutFolder(const vt::util::ProductPaths& paths, vt::util::FileOperations& files):
    paths(paths),
    files(files)
{
}

bool AfterCutFolder::mayShareSpace(const std::string& a, const std::string& b)
{
    // One file under two names always reads the same through both.
    if (!PathKind::holdsBytes(a) || !PathKind::holdsBytes(b)) return false;
    const std::string digest = vt::util::FileTools::md5OfFile(a);
    return !digest.empty() && digest == vt::util::FileTools::md5OfFile(b);
}

void AfterCutFolder::keep(const std::string& path, const std::string& root, const std::string& relative)
{
    vt::util::PathRules::requireInside(path, root, paths.productDir);
    const std::string afterCut = FileUtils::join(paths.tempDir, PackageFolder::AFTER_CUT_FOLDER);
    // A link there would take the drive's files elsewhere: it goes, never what it leads to.
    PackageFolder::removePlantedLink(afterCut, files);
    // A new folder each time: renaming onto a name already there would give its space away.
    std::string destination;
    for (int n = 1;; ++n)
    {
        destination = FileUtils::join(FileUtils::join(afterCut, std::to_string(n)), relative);
        if (!PathKind::present(destination)) break;
    }
    poco_warning_f2(vt::util::getLogger(),
                    "Keeping %s aside in %s: a cut may have left it sharing its space with another file", path,
                    destination);
    files.makeFolders(Poco::Path(destination).parent().toString());
    files.rename(path, destination);
    kept[path] = destination;
}

std::string AfterCutFolder::keptCopyOf(const std::string& path) const
{
    const auto found = kept.find(path);
    return found == kept.end() ? "" : found->second;
}

} }
