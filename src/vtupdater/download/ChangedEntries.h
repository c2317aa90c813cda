#pragma once

#include "vtupdater/descriptor/PackageEntryList.h"
#include "vtupdater/download/RemoteDirectory.h"
#include "vtupdater/install/InstalledFiles.h"

#include <Poco/Types.h>

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vt { namespace updater {

/// Which entries of a package's new version an update must fetch, given the
/// list of the files its last installation put on the drive: every entry
/// whose name, size or CRC-32 differs from the list, or whose file on the
/// drive is no longer as the list says (its size, then its MD5), with the
/// digest companions of those files, and the check file always. When that
/// cannot be told, or is most of the package, the package is fetched whole.
/// Under a signature the package's signed list of entries (PackageEntryList)
/// decides instead of the server: the directory must agree with it exactly,
/// a file stays only when the list gives it the MD5 and size the drive's
/// list recorded, and every entry fetched must unpack to the list's SHA-256.
class ChangedEntries
{
public:
    /// Fetching parts is worth it only up to this share of the package's
    /// bytes (the entries' spans, headers included): beyond it, whole.
    static constexpr Poco::UInt64 MOST_PARTS_NUMERATOR = 1;
    static constexpr Poco::UInt64 MOST_PARTS_DENOMINATOR = 2;

    struct Choice
    {
        /// The entries to fetch, in the order of their local headers; empty when whole.
        std::vector<RemoteDirectory::Entry> entries;
        /// The bytes of their spans in the package.
        Poco::UInt64 bytes = 0;
        /// The new version's files left as they are, as the list gives them.
        std::deque<InstalledFiles::File> unchanged;
        /// With a signed list: the SHA-256 each entry fetched must unpack
        /// to, by name; none without.
        std::optional<std::map<std::string, std::string>> boundSha256;
        /// Why the package is fetched whole; empty when only the entries are.
        std::string wholeBecause;

        bool whole() const { return !wholeBecause.empty(); }
    };

    /// What the comparison asks of the drive besides its list.
    class Drive
    {
    public:
        virtual ~Drive() = default;
        /// True when the file the list describes still stands as listed.
        virtual bool holdsAsListed(const InstalledFiles::File& listed) = 0;
        /// True when the folder of a folder entry (its name ends in "/") is
        /// there. Throws Poco::Exception for a name outside the target folder.
        virtual bool holdsFolder(const std::string& name) = 0;
    };

    ChangedEntries() = delete;

    /// The choice for a package of packageSize bytes whose directory is
    /// remote, whose files go below targetFolder (a path on the drive) and
    /// whose check file is checkFile, with the list its last installation
    /// left there (none: missing or damaged), and, under a signature, the
    /// package's signed list of entries (null without). Reads the files on
    /// the drive that the list says are unchanged; changes nothing.
    static Choice choose(const std::vector<RemoteDirectory::Entry>& remote, const std::optional<InstalledFiles>& list,
                         const std::string& targetFolder, const std::string& checkFile, Poco::UInt64 packageSize,
                         const PackageEntryList* signedList = nullptr);

    /// The same choice with the drive's answers from drive: the rule itself,
    /// which the maker's tool also applies to a drive at an earlier release.
    static Choice compare(const std::vector<RemoteDirectory::Entry>& remote, const InstalledFiles& list,
                          const std::string& checkFile, Poco::UInt64 packageSize, Drive& drive,
                          const PackageEntryList* signedList = nullptr);

private:
    /// Why the directory is not exactly what the signed list gives, or an empty text.
    static std::string disagreement(const std::vector<RemoteDirectory::Entry>& remote, const PackageEntryList& signedList);
};

} }
