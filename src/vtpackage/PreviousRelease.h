#pragma once

#include "vtupdater/descriptor/PackageEntryList.h"
#include "vtupdater/descriptor/UpdateInfo.h"
#include "vtupdater/download/RemoteDirectory.h"
#include "vtupdater/install/InstalledFiles.h"

#include <Poco/SharedPtr.h>
#include <Poco/Types.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vt { namespace package {

/// The update tree of the release before, as the maker kept it (the folder
/// publish wrote, or a copy), standing for a drive on which that release is
/// installed and every file is as it installed it: what such a drive would
/// fetch of each package of a new release, by the drive's own rule
/// (ChangedEntries).
class PreviousRelease
{
public:
    /// Reads the tree's descriptor and the directories of its packages, from
    /// folder/sw/00-updates or, when that is not there, folder itself.
    /// Throws Poco::Exception when there is no descriptor or a package's directory cannot be read.
    explicit PreviousRelease(const std::string& folder);

    /// Reads the new version's directory from the server as a drive does:
    /// adds the bytes that arrived to bytes, and gives none, with why set,
    /// when it cannot be read.
    using DirectoryRead =
        std::function<std::optional<std::vector<vt::updater::RemoteDirectory::Entry>>(Poco::UInt64& bytes,
                                                                                     std::string& why)>;

    /// Reads the package's signed list of entries from the server as a
    /// drive built with a key does: adds the bytes that arrived to bytes,
    /// and gives none, with why set, when there is none it may use.
    using SignedListRead =
        std::function<std::optional<vt::updater::PackageEntryList>(Poco::UInt64& bytes, std::string& why)>;

    /// What a drive fetches of one package.
    struct Fetch
    {
        Poco::UInt64 bytes = 0;
        /// "<name>: N of M bytes (...)", or "... fetched whole: <reason>".
        std::string line;
    };

    /// For the package the new descriptor lists on lines (one package name),
    /// of length bytes; readSignedList is set for drives built with a key,
    /// which fetch parts only as the package's signed list binds them.
    Fetch fetchOf(const std::vector<Poco::SharedPtr<vt::updater::UpdateEntry>>& lines, Poco::UInt64 length,
                  const SignedListRead& readSignedList, const DirectoryRead& read) const;

    /// "1,234,567".
    static std::string grouped(Poco::UInt64 value);

private:
    /// True when a line of the new release finds its check file as it gives it.
    bool installed(const vt::updater::UpdateEntry& line) const;
    /// Notes folder (relative to the product) and those above it.
    void addWithParents(std::string folder);
    /// True when the folder (relative to the product, "/"-separated) is on such a drive.
    bool holdsFolder(const std::string& folder) const;

    /// The list a drive built with a key recorded when it installed the
    /// package: the previous package's own digests.
    vt::updater::InstalledFiles keyedListOf(const std::string& name, const std::string& targetDir) const;

    std::unique_ptr<vt::updater::UpdateInfo> info;
    /// The folder holding the previous descriptor and packages.
    std::string packagesFolder;
    /// Each package's directory, by name.
    std::map<std::string, std::vector<vt::updater::ArchiveEntry>> directories;
    /// Every folder the release's files lie in, and the product itself ("").
    std::set<std::string> folders;
};

} }
