// The entries of a package's new version that differ from what the drive holds.
#include "vtupdater/download/ChangedEntries.h"

#include "vtutil/Constants.h"
#include "vtutil/FileTools.h"
#include "vtutil/FileUtils.h"
#include "vtutil/storage/PathKind.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/String.h>

#include <algorithm>
#include <set>

namespace vt { namespace updater {

using vt::util::FileUtils;
using vt::util::PathKind;

namespace {

ChangedEntries::Choice whole(const std::string& why)
{
    ChangedEntries::Choice choice;
    choice.wholeBecause = why;
    return choice;
}

/// The drive's own files below the package's target folder.
class FilesOnDrive : public ChangedEntries::Drive
{
public:
    explicit FilesOnDrive(const std::string& targetFolder): targetFolder(targetFolder) {}

    bool holdsAsListed(const InstalledFiles::File& listed) override
    {
        try
        {
            const std::string path = FileUtils::below(targetFolder, listed.name);
            // A link may stand for another file by the next start: only the file itself counts.
            if (PathKind::isLink(path) || !PathKind::standsAsFile(path)) return false;
            if (Poco::File(path).getSize() != listed.size) return false;
            return vt::util::FileTools::md5OfFile(path) == listed.md5.hex();
        }
        catch (const Poco::Exception&)
        {
            // One that cannot be read is fetched again.
            return false;
        }
    }

    bool holdsFolder(const std::string& name) override
    {
        return PathKind::isFolder(FileUtils::below(targetFolder, name));
    }

private:
    const std::string targetFolder;
};

}

std::string ChangedEntries::disagreement(const std::vector<RemoteDirectory::Entry>& remote,
                                         const PackageEntryList& signedList)
{
    const auto& signedEntries = signedList.entries();
    if (remote.size() != signedEntries.size()) return "its directory holds another number of entries than its signed list";
    for (std::size_t i = 0; i < remote.size(); ++i)
    {
        const auto& listed = signedEntries[i];
        if (remote[i].name != listed.name || remote[i].size != listed.size || remote[i].crc != listed.crc32)
        {
            return "its directory disagrees with its signed list at " + remote[i].name;
        }
    }
    return "";
}

ChangedEntries::Choice ChangedEntries::choose(const std::vector<RemoteDirectory::Entry>& remote,
                                              const std::optional<InstalledFiles>& list,
                                              const std::string& targetFolder, const std::string& checkFile,
                                              Poco::UInt64 packageSize, const PackageEntryList* signedList)
{
    if (!list) return whole("the drive holds no list of the files it installed");
    FilesOnDrive drive(targetFolder);
    return compare(remote, *list, checkFile, packageSize, drive, signedList);
}

ChangedEntries::Choice ChangedEntries::compare(const std::vector<RemoteDirectory::Entry>& remote,
                                               const InstalledFiles& list, const std::string& checkFile,
                                               Poco::UInt64 packageSize, Drive& drive,
                                               const PackageEntryList* signedList)
{
    if (signedList)
    {
        const std::string problem = disagreement(remote, *signedList);
        if (!problem.empty()) return whole(problem);
    }
    const std::string suffix = vt::MD5_SUFFIX;
    std::set<std::string> names;
    for (const auto& entry : remote) names.insert(entry.name);
    if (names.size() != remote.size()) return whole("its directory names an entry twice");
    if (names.count(checkFile) == 0) return whole("its directory does not hold the check file");

    // The files to fetch: those the list does not hold as they are now.
    std::set<std::string> changed;
    for (const auto& entry : remote)
    {
        if (entry.isFolder() || Poco::endsWith(entry.name, suffix)) continue;
        const InstalledFiles::File* listed = list.find(entry.name);
        // Under a signature the MD5 the drive recorded must be the one signed for the new version.
        const PackageEntryList::Entry* bound = signedList ? signedList->find(entry.name) : nullptr;
        const bool signedSame = !signedList || (listed != nullptr && bound->md5 == listed->md5.hex()
                                                && bound->size == listed->size);
        const bool same = listed != nullptr && listed->size == entry.size && listed->crc32 == entry.crc && signedSame
                          && entry.name != checkFile && drive.holdsAsListed(*listed);
        if (!same) changed.insert(entry.name);
    }

    Choice choice;
    for (const auto& entry : remote)
    {
        if (entry.isFolder() || Poco::endsWith(entry.name, suffix) || changed.count(entry.name) > 0) continue;
        choice.unchanged.push_back(*list.find(entry.name));
    }
    for (const auto& entry : remote)
    {
        bool needed = changed.count(entry.name) > 0;
        if (entry.isFolder())
        {
            // A folder entry has no bytes of its own: fetched when the folder is not there.
            try
            {
                needed = !drive.holdsFolder(entry.name);
            }
            catch (const Poco::Exception&)
            {
                return whole("its directory names a path outside the target folder");
            }
        }
        else if (Poco::endsWith(entry.name, suffix))
        {
            // A companion goes with its file; one with no file is fetched, for the check to refuse.
            const std::string file = entry.name.substr(0, entry.name.size() - suffix.size());
            needed = changed.count(file) > 0 || names.count(file) == 0;
        }
        if (!needed) continue;
        if (entry.endOffset < entry.headerOffset) return whole("its directory's entries overlap");
        choice.bytes += entry.endOffset - entry.headerOffset;
        choice.entries.push_back(entry);
    }
    if (signedList)
    {
        choice.boundSha256.emplace();
        for (const auto& entry : choice.entries) (*choice.boundSha256)[entry.name] = signedList->find(entry.name)->sha256;
    }
    std::sort(choice.entries.begin(), choice.entries.end(),
              [](const RemoteDirectory::Entry& a, const RemoteDirectory::Entry& b) { return a.headerOffset < b.headerOffset; });
    if (choice.bytes * MOST_PARTS_DENOMINATOR > packageSize * MOST_PARTS_NUMERATOR)
    {
        return whole("its changed files are more than half of it");
    }
    return choice;
}

} }
