#pragma once

#include "vtupdater/descriptor/UpdateInfo.h"
#include "vtutil/ProductPaths.h"

#include <map>
#include <string>
#include <vector>

namespace vt { namespace updater {

/// What already stands on the drive so that a package's installation can
/// only fail: a folder where one of its files goes, or a file where one of
/// its folders goes, its target folder included (where a link leads is the
/// installation's own check). Asked
/// before anything of the package is fetched (of its directory on the
/// server), unpacked (of each entry as it arrives) or moved aside, so that
/// such a package is refused with one warning and changes nothing; the next
/// start asks again. Touches nothing on the drive.
class InstallObstacle
{
public:
    /// For entry's package, installed into entry's target folder in paths' product.
    InstallObstacle(const vt::util::ProductPaths& paths, const UpdateEntry& entry);

    /// The warning naming the package and the first path on the drive in the
    /// way of an entry of the package file's directory, or an empty text.
    /// Throws Poco::Exception when the directory cannot be read.
    std::string inPackageFile(const std::string& packageFile);
    /// The same for one entry name as the archive gives it (a folder's ends in "/").
    std::string forEntry(const std::string& name);
    /// False when nothing on the drive can be in the package's way: its
    /// target folder is not there yet, and no file stands on the way to it.
    bool anythingMayBeInTheWay();

private:
    /// False when a file stands at path.
    bool takesFolder(const std::string& path);
    /// The warning for a file at path where the package needs a folder.
    std::string fileInTheWay(const std::string& path) const;

    const std::string target;
    /// The folders from the product down to the target folder, in that order.
    std::vector<std::string> targetFolders;
    const std::string packageName;
    /// Folders already asked about, with the answer; a missing one has nothing below it.
    std::map<std::string, bool> folders;
};

} }
