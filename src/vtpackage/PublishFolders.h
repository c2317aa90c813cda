#pragma once

#include <string>
#include <vector>

namespace vt { namespace package {

/// The folders that publish replaces whole: the update tree, the staging
/// folder "<tree>.new" it builds the next tree in, and "<tree>.old" where an
/// old tree waits on a file system that cannot swap two folders in one step.
/// Publish may delete only what it wrote itself, so each of them must be
/// absent, empty or an update tree, and none may share anything with the
/// maker's own folders.
class PublishFolders
{
public:
    /// The file publish puts at the top of every tree it writes.
    static const char* const MARK_FILE;

    explicit PublishFolders(const std::string& tree);

    const std::string& tree() const { return treeFolder; }
    const std::string& staging() const { return stagingFolder; }
    const std::string& aside() const { return asideFolder; }

    /// Throws Poco::IllegalStateException saying why when publishing could
    /// destroy anything but an earlier tree: when one of the folders is,
    /// lies inside or holds a path of kept (pairs of what the path is and
    /// the path, innermost first; compared with links resolved), or
    /// is a file, or a folder with content that is not an update tree.
    void requireSafe(const std::vector<std::pair<std::string, std::string>>& kept) const;

    /// True for a folder publish wrote: it holds MARK_FILE, or exactly
    /// "api" and "sw" with sw/00-updates/vtupdate.info, as trees written
    /// before the mark existed.
    static bool isUpdateTree(const std::string& folder);

    /// Marks folder as an update tree.
    static void mark(const std::string& folder);

private:
    const std::string treeFolder;
    const std::string stagingFolder;
    const std::string asideFolder;
};

} }
