// What on the drive would make a package's installation fail, found before it starts.
#include "vtupdater/install/InstallObstacle.h"

#include "vtupdater/unpack/ZipDirectory.h"
#include "vtutil/Constants.h"
#include "vtutil/FileUtils.h"

#include <Poco/Format.h>
#include <Poco/String.h>
#include <Poco/StringTokenizer.h>

#include <sys/stat.h>

namespace vt { namespace updater {

using vt::util::FileUtils;

InstallObstacle::InstallObstacle(const vt::util::ProductPaths& paths, const UpdateEntry& entry):
    target(FileUtils::below(paths.productDir, entry.targetDir)),
    packageName(entry.packageName)
{
    std::string folder = paths.productDir;
    // A target of "a/b" gives the product's "a", then its "a/b". Empty parts from doubled or
    // trailing slashes are dropped, and an empty target leaves the list empty.
    for (const auto& name : Poco::StringTokenizer(entry.targetDir, "/", Poco::StringTokenizer::TOK_IGNORE_EMPTY))
    {
        folder = FileUtils::join(folder, name);
        targetFolders.push_back(folder);
    }
}

std::string InstallObstacle::inPackageFile(const std::string& packageFile)
{
    std::string problem;
    ZipDirectory::walkDirectory(packageFile, [&](const ArchiveEntry& entry, Poco::UInt64, Poco::UInt16) {
        // The walk runs on to the end of the directory, but once a problem is found the remaining
        // entries are not looked at, so the first one is reported.
        if (problem.empty()) problem = forEntry(entry.name);
    });
    return problem;
}

std::string InstallObstacle::forEntry(const std::string& name)
{
    // Companions are only read, never installed.
    if (Poco::endsWith(name, std::string(vt::MD5_SUFFIX))) return "";
    // The folders on the way to the target folder first, then those on the way to the entry.
    for (const auto& folder : targetFolders)
    {
        // Going from the top down makes the warning name the uppermost file in the way.
        if (!takesFolder(folder)) return fileInTheWay(folder);
    }
    std::string path = target;
    std::string::size_type start = 0;
    for (;;)
    {
        // Each folder is tested before the next part of the name is added. For "a/b.txt" that is
        // the target, then its "a"; the loop ends with start at "b.txt", which is tested as a file
        // below.
        if (!takesFolder(path)) return fileInTheWay(path);
        const std::string::size_type slash = name.find('/', start);
        if (slash == std::string::npos) break;
        // An empty part, as in "a//b", adds nothing to the path.
        if (slash > start) path = FileUtils::join(path, name.substr(start, slash - start));
        start = slash + 1;
    }
    // A folder's name ends in a slash, so nothing is left after it, and the loop has already
    // tested the folder itself.
    if (start == name.size()) return "";
    const std::string file = FileUtils::join(path, name.substr(start));
    struct stat status = {};
    // lstat does not follow links, so a link to a folder does not count as a folder here.
    if (::lstat(file.c_str(), &status) == 0 && S_ISDIR(status.st_mode))
    {
        return Poco::format("Not installing %s: %s is a folder where the package puts a file; the next start tries again",
                            packageName, file);
    }
    return "";
}

bool InstallObstacle::anythingMayBeInTheWay()
{
    for (const auto& folder : targetFolders)
    {
        if (!takesFolder(folder)) return true;
    }
    struct stat status = {};
    // Whatever stands at the target counts, even a link that leads nowhere.
    return ::lstat(target.c_str(), &status) == 0;
}

std::string InstallObstacle::fileInTheWay(const std::string& path) const
{
    return Poco::format("Not installing %s: %s is a file where the package needs a folder; the next start tries again",
                        packageName, path);
}

bool InstallObstacle::takesFolder(const std::string& path)
{
    // Entries share most of their folders, so each path is looked up on the drive once. The answer
    // holds for the object's life: a later change on the drive needs a new object to be seen.
    const auto known = folders.find(path);
    if (known != folders.end()) return known->second;
    // Where a link leads is the install's to judge, with its own warning.
    struct stat status = {};
    // A path that lstat cannot find fits, since nothing there blocks a new folder.
    const bool fits = ::lstat(path.c_str(), &status) != 0 || S_ISDIR(status.st_mode) || S_ISLNK(status.st_mode);
    folders.emplace(path, fits);
    return fits;
}

} }
