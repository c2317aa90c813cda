// What a drive at the release before fetches of a new release.
#include "vtpackage/PreviousRelease.h"

#include "vtpackage/PackageEntryDigests.h"

#include "vtpackage/ReleasePublisher.h"
#include "vtupdater/download/ChangedEntries.h"
#include "vtupdater/install/InstalledFiles.h"
#include "vtupdater/unpack/ZipDirectory.h"
#include "vtutil/Constants.h"
#include "vtutil/FileUtils.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/FileStream.h>
#include <Poco/StringTokenizer.h>
#include <Poco/String.h>

#include <algorithm>

namespace vt { namespace package {

using vt::updater::ArchiveEntry;
using vt::updater::ChangedEntries;
using vt::updater::InstalledFiles;
using vt::updater::UpdateEntry;
using vt::util::FileUtils;

namespace {

/// A path relative to the product as one text: "/"-separated, without empty or "." parts.
std::string normal(const std::string& path)
{
    // "./a//b/" becomes "a/b", while "", "." and "/" all become "", the product itself. A ".."
    // part is kept as it stands.
    std::string result;
    const Poco::StringTokenizer parts(path, "/", Poco::StringTokenizer::TOK_IGNORE_EMPTY);
    for (const auto& part : parts)
    {
        if (part == ".") continue;
        result += (result.empty() ? "" : "/") + part;
    }
    return result;
}

std::string joined(const std::string& folder, const std::string& path)
{
    // An empty folder leaves a leading "/", which normal drops: "" and "bin" give "bin".
    return normal(folder + "/" + path);
}

bool isFile(const ArchiveEntry& entry)
{
    // The companions are left out, so both the installed list and the counts in the report line
    // speak of product files alone.
    return !entry.isFolder() && !Poco::endsWith(entry.name, std::string(vt::MD5_SUFFIX));
}

/// A drive on which every file stands as the release before installed it.
class AsInstalled : public ChangedEntries::Drive
{
public:
    // Keeps a reference only, so the vector must outlive the drive; fetchOf passes one that the
    // directories member owns.
    explicit AsInstalled(const std::vector<ArchiveEntry>& installed): installed(installed) {}

    bool holdsAsListed(const InstalledFiles::File&) override { return true; }

    bool holdsFolder(const std::string& name) override
    {
        return std::any_of(installed.begin(), installed.end(),
                           [&](const ArchiveEntry& entry) { return entry.name.compare(0, name.size(), name) == 0; });
    }

private:
    const std::vector<ArchiveEntry>& installed;
};

/// The list such a drive keeps of the package's files.
InstalledFiles listOf(const std::vector<ArchiveEntry>& installed, const std::string& packageName,
                      const std::string& targetDir)
{
    InstalledFiles list;
    list.packageName = packageName;
    list.targetDir = targetDir;
    for (const auto& entry : installed)
    {
        // The MD5 stays empty here; keyedListOf fills it in for drives built with a key.
        if (isFile(entry)) list.files.push_back({entry.name, entry.size, entry.crc, {}});
    }
    std::sort(list.files.begin(), list.files.end(),
              [](const InstalledFiles::File& a, const InstalledFiles::File& b) { return a.name < b.name; });
    return list;
}

}

PreviousRelease::PreviousRelease(const std::string& folder)
{
    std::string packages = FileUtils::join(folder, ReleasePublisher::PACKAGE_FOLDER);
    if (!Poco::File(FileUtils::join(packages, vt::UPDATE_FILE_NAME)).exists()) packages = folder;
    const std::string descriptor = FileUtils::join(packages, vt::UPDATE_FILE_NAME);
    if (!Poco::File(descriptor).exists())
        throw Poco::FileNotFoundException("the previous release's tree holds no " + std::string(vt::UPDATE_FILE_NAME),
                                          folder);
    Poco::FileInputStream in(descriptor, std::ios::in | std::ios::binary);
    info.reset(vt::updater::UpdateInfo::read(in));
    packagesFolder = packages;

    // addWithParents stops before the empty path, so the product itself has to be entered here.
    folders.insert("");
    for (const auto& line : info->entries)
    {
        auto& directory = directories[line->packageName];
        // A package listed on several lines is walked once, at its first line; the later lines
        // only add their own target folders.
        if (directory.empty())
        {
            vt::updater::ZipDirectory::walkDirectory(
                FileUtils::join(packages, line->packageName),
                [&](const ArchiveEntry& entry, Poco::UInt64, Poco::UInt16) { directory.push_back(entry); });
        }
        // The folders its files lie in, up to the product.
        addWithParents(normal(line->targetDir));
        for (const auto& entry : directory)
        {
            const std::string inside = normal(entry.name);
            const std::size_t slash = inside.rfind('/');
            // A folder entry counts itself, a file the folder it lies in. With target "apps", the
            // file "bin/tool" adds "apps/bin" and "apps", while "readme" has the parent "" and
            // adds "apps" alone.
            const std::string parent = entry.isFolder() ? inside : inside.substr(0, slash == std::string::npos ? 0 : slash);
            addWithParents(joined(line->targetDir, parent));
        }
    }
}

void PreviousRelease::addWithParents(std::string folder)
{
    // Stops at the first folder already known, since whatever put it in the set went on to add
    // those above it. "a/b/c" adds "a/b/c", "a/b" and "a".
    while (!folder.empty() && folders.insert(folder).second)
    {
        const std::size_t slash = folder.rfind('/');
        folder = slash == std::string::npos ? "" : folder.substr(0, slash);
    }
}

bool PreviousRelease::installed(const UpdateEntry& line) const
{
    // Target folder, check file and its MD5 must all match on the same old line. The paths are
    // compared in normal form, the MD5 as plain text, so a difference in case counts as a change.
    return std::any_of(info->entries.begin(), info->entries.end(), [&](const Poco::SharedPtr<UpdateEntry>& before) {
        return normal(before->targetDir) == normal(line.targetDir) && normal(before->checkFile) == normal(line.checkFile)
               && before->checkMd5 == line.checkMd5;
    });
}

bool PreviousRelease::holdsFolder(const std::string& folder) const
{
    return folders.count(normal(folder)) > 0;
}

vt::updater::InstalledFiles PreviousRelease::keyedListOf(const std::string& name, const std::string& targetDir) const
{
    // at() throws for an unknown package; fetchOf calls this only after it has found the name in
    // directories.
    InstalledFiles list = listOf(directories.at(name), name, targetDir);
    // Each file's MD5 as the drive took it when it unpacked the package.
    const vt::updater::PackageEntryList digests = PackageEntryDigests::of(FileUtils::join(packagesFolder, name));
    for (auto& file : list.files)
    {
        const auto* entry = digests.find(file.name);
        if (entry) file.md5 = vt::updater::FileDigest::ofHex(entry->md5);
    }
    return list;
}

PreviousRelease::Fetch PreviousRelease::fetchOf(const std::vector<Poco::SharedPtr<UpdateEntry>>& lines,
                                                Poco::UInt64 length, const SignedListRead& readSignedList,
                                                const DirectoryRead& read) const
{
    // lines must not be empty, since the name is taken from its first element.
    const std::string& name = lines.front()->packageName;
    const std::string ofLength = " of " + grouped(length) + " bytes";
    std::vector<Poco::SharedPtr<UpdateEntry>> due;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(due),
                 [this](const Poco::SharedPtr<UpdateEntry>& line) { return !installed(*line); });
    // Returns before anything is read from the server, which is why the count is a plain 0.
    if (due.empty()) return {0, name + ": 0" + ofLength + " (its check file is as the previous release installed it)"};

    // With several lines due the package is fetched whole, so the first one stands for all of them
    // only in the folder check below.
    const UpdateEntry& entry = *due.front();
    Fetch fetch;
    // The directory is read once, and again only when it could not be.
    std::optional<std::vector<vt::updater::RemoteDirectory::Entry>> remote;
    std::string unread;
    const auto readDirectory = [&] {
        // Each attempt adds its bytes to fetch.bytes, so a failed first read followed by a second
        // one is counted twice, as both crossed the network.
        if (!remote) remote = read(fetch.bytes, unread);
        return remote.has_value();
    };
    // A drive reads it before fetching a package into a folder it has, to see what is in the way.
    if (holdsFolder(entry.targetDir)) readDirectory();

    const auto before = directories.find(name);
    std::string lastTarget;
    for (const auto& line : info->entries)
    {
        // No early exit: when the old release listed the package several times, the last line's
        // folder is the one compared with the new target.
        if (line->packageName == name) lastTarget = line->targetDir;
    }
    ChangedEntries::Choice choice;
    // The first reason that applies wins. Reading the directory comes last because it costs bytes
    // that the earlier reasons make needless, and the size test before it keeps a negative size
    // from reaching the unsigned cast below.
    if (due.size() > 1) choice.wholeBecause = "it is installed into more than one target folder";
    else if (entry.size <= 0) choice.wholeBecause = "the descriptor gives no size for it";
    else if (before == directories.end()) choice.wholeBecause = "it is new";
    else if (normal(lastTarget) != normal(entry.targetDir))
        choice.wholeBecause = "the drive's list of the files it installed is of another folder";
    else if (!readDirectory()) choice.wholeBecause = unread;
    else
    {
        std::optional<vt::updater::PackageEntryList> signedList;
        // Without a reader the drive has no key, and the comparison goes ahead with a list that
        // has no MD5s and a null signed list.
        if (readSignedList)
        {
            std::string why;
            signedList = readSignedList(fetch.bytes, why);
            if (!signedList) choice.wholeBecause = why;
        }
        if (!choice.whole())
        {
            AsInstalled drive(before->second);
            // The two lists go together: with a signed list the installed one carries MD5s from
            // the old package, which keyedListOf unpacks to get them.
            choice = ChangedEntries::compare(*remote,
                                             signedList ? keyedListOf(name, entry.targetDir)
                                                        : listOf(before->second, name, entry.targetDir),
                                             entry.checkFile, static_cast<Poco::UInt64>(entry.size), drive,
                                             signedList ? &*signedList : nullptr);
        }
    }
    if (choice.whole())
    {
        // Added to what the directory and signed list already cost, so the total can exceed the
        // package: 200 bytes of directory and a package of 1,000 give "1,200 of 1,000 bytes".
        fetch.bytes += length;
        fetch.line = name + ": " + grouped(fetch.bytes) + ofLength + ", fetched whole: " + choice.wholeBecause;
        return fetch;
    }
    fetch.bytes += choice.bytes;
    // remote holds a value here, because compare is reached only after readDirectory succeeded.
    const auto files = std::count_if(remote->begin(), remote->end(), isFile);
    const auto changed = std::count_if(choice.entries.begin(), choice.entries.end(), isFile);
    fetch.line = name + ": " + grouped(fetch.bytes) + ofLength + " (" + grouped(static_cast<Poco::UInt64>(changed))
                 + " of " + grouped(static_cast<Poco::UInt64>(files)) + " files changed)";
    return fetch;
}

std::string PreviousRelease::grouped(Poco::UInt64 value)
{
    std::string digits = std::to_string(value);
    // Works from the right, so an inserted comma never shifts a position still to come: "1234567"
    // becomes "1234,567", then "1,234,567". Three digits or fewer stay as they are.
    for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
    return digits;
}

} }
