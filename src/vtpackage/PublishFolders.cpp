// The folders publish replaces, and the checks that keep it off anything else.
#include "vtpackage/PublishFolders.h"

#include "vtpackage/DescriptorSigning.h"
#include "vtpackage/ReleasePublisher.h"
#include "vtutil/Constants.h"
#include "vtutil/FileUtils.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Path.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include <sys/stat.h>

namespace vt { namespace package {

using vt::util::FileUtils;

// isUpdateTree looks only for this name and never reads the content. Under another name, trees
// already marked would pass only by the older "api" and "sw" test.
const char* const PublishFolders::MARK_FILE = ".vtpackage-tree";

namespace {

std::string absoluteFolder(const std::string& folder)
{
    std::string path = Poco::Path(folder).absolute().toString();
    for (;;)
    {
        // Trailing "/" and "/." must go because the constructor appends to the result:
        // "/work/out/" would otherwise give "/work/out/.new", a folder inside the tree. The size
        // tests keep "/" itself.
        if (path.size() > 1 && path.back() == '/') path.pop_back();
        else if (path.size() > 2 && path.compare(path.size() - 2, 2, "/.") == 0) path.resize(path.size() - 2);
        else break;
    }
    return path.empty() ? "/" : path;
}

/// The path with every link resolved, for the part of it that exists.
std::string resolved(const std::string& path)
{
    std::string existing = absoluteFolder(path);
    std::string missing;
    char buffer[PATH_MAX];
    // realpath fails on a path that does not exist, so parts are moved from the end to missing
    // until the rest resolves. If "/link" leads to "/data" and has no "a", "/link/a/b" becomes
    // "/data/a/b".
    while (::realpath(existing.c_str(), buffer) == nullptr)
    {
        const std::size_t slash = existing.rfind('/');
        if (slash == std::string::npos || existing == "/") return absoluteFolder(path);
        missing = existing.substr(slash) + missing;
        existing = slash == 0 ? "/" : existing.substr(0, slash);
    }
    const std::string found = buffer;
    if (missing.empty()) return found;
    return found == "/" ? missing : found + missing;
}

bool within(const std::string& path, const std::string& folder)
{
    // The added "/" keeps "/a/bc" from counting as inside "/a/b". The root is a case of its own,
    // as "//" would match nothing.
    return path == folder || folder == "/" || path.compare(0, folder.size() + 1, folder + "/") == 0;
}

[[noreturn]] void refuse(const std::string& why)
{
    // The promise in this text holds only while requireSafe runs before publish touches any
    // folder.
    throw Poco::IllegalStateException(why + "; publish changed nothing");
}

/// Refuses folder unless publish may delete it.
void requireReplaceable(const std::string& folder, const std::string& what)
{
    struct stat status;
    // lstat looks at a link itself, so a link to a folder is refused as not being a folder.
    if (::lstat(folder.c_str(), &status) != 0) return;
    if (!S_ISDIR(status.st_mode)) refuse(what + " " + folder + " is there and is not a folder");
    std::vector<std::string> names;
    Poco::File(folder).list(names);
    if (!names.empty() && !PublishFolders::isUpdateTree(folder))
        refuse(what + " " + folder + " holds files, and is no update tree that vtpackage wrote");
}

}

// The other two names are built from treeFolder, so it must stay the first member declared.
PublishFolders::PublishFolders(const std::string& tree):
    treeFolder(absoluteFolder(tree)), stagingFolder(treeFolder + ".new"), asideFolder(treeFolder + ".old")
{
}

void PublishFolders::requireSafe(const std::vector<std::pair<std::string, std::string>>& kept) const
{
    const std::pair<std::string, std::string> ours[] = {
        {treeFolder, "the output folder"}, {stagingFolder, "the staging folder"}, {asideFolder, "the folder for the old tree"}};
    for (const auto& folder : ours)
    {
        const std::string path = resolved(folder.first);
        const std::string named = folder.second + " " + folder.first;
        // The closest relation first; a package folder lies inside the release's.
        for (const auto& keep : kept)
            if (path == resolved(keep.second)) refuse(named + " is " + keep.first + " " + absoluteFolder(keep.second));
        for (const auto& keep : kept)
            if (within(path, resolved(keep.second)))
                refuse(named + " lies inside " + keep.first + " " + absoluteFolder(keep.second));
        // Goes backwards, from the outermost path: when the folder holds both a release and a
        // package within it, the message names the release.
        for (auto keep = kept.rbegin(); keep != kept.rend(); ++keep)
            if (within(resolved(keep->second), path))
                refuse(named + " holds " + keep->first + " " + absoluteFolder(keep->second));
        // Takes the path as given, not the resolved one, so that a link in its place is noticed.
        requireReplaceable(folder.first, folder.second);
    }
}

bool PublishFolders::isUpdateTree(const std::string& folder)
{
    if (Poco::File(FileUtils::join(folder, MARK_FILE)).exists()) return true;
    std::vector<std::string> names;
    Poco::File(folder).list(names);
    // A folder is listed in no fixed order, so the names are sorted before the comparison. One
    // further file beside "api" and "sw" makes an unmarked folder fail.
    std::sort(names.begin(), names.end());
    const Poco::File descriptor(
        FileUtils::join(FileUtils::join(folder, ReleasePublisher::PACKAGE_FOLDER), vt::UPDATE_FILE_NAME));
    return names == std::vector<std::string>{"api", "sw"} && descriptor.exists() && descriptor.isFile();
}

void PublishFolders::mark(const std::string& folder)
{
    // With the mark in place, requireReplaceable accepts the folder at a later publish, whatever
    // else it holds.
    DescriptorSigning::writeReplacing(FileUtils::join(folder, MARK_FILE),
                                      "An update tree written by vtpackage publish, which replaces this folder whole.\n");
}

} }
