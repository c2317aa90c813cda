// The layout of a package's folder in ".tmp", and its clean-up.
#include "vtupdater/PackageFolder.h"

#include "vtutil/FileUtils.h"
#include "vtutil/Logging.h"
#include "vtutil/PathRules.h"
#include "vtutil/storage/PathKind.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/String.h>

#include <algorithm>
#include <functional>
#include <vector>

namespace vt { namespace updater {

using vt::util::FileOperations;
using vt::util::FileUtils;
using vt::util::getLogger;
using vt::util::PathKind;

const char* const PackageFolder::RECORD_SUFFIX = ".install";
const char* const PackageFolder::MOVED_ASIDE_MARK = "moved-aside";
const char* const PackageFolder::ROLLING_BACK_MARK = "rolling-back";
const char* const PackageFolder::INSTALLED_MARK = "installed";
const char* const PackageFolder::AFTER_CUT_FOLDER = "after-cut";

PackageFolder::PackageFolder(const vt::util::ProductPaths& paths, const std::string& packageMd5,
                             const std::string& packageName):
    productPath(paths.productDir),
    temp(paths.tempDir),
    folder(FileUtils::join(paths.tempDir, packageMd5)),
    packageName(packageName),
    packageMd5(packageMd5)
{
}

const std::string& PackageFolder::path() const
{
    return folder;
}

const std::string& PackageFolder::tempDir() const
{
    return temp;
}

const std::string& PackageFolder::productDir() const
{
    return productPath;
}

std::string PackageFolder::packageFile() const
{
    return FileUtils::join(folder, packageName);
}

std::string PackageFolder::partsFile() const
{
    return packageFile() + ".parts";
}

std::string PackageFolder::validatorFile() const
{
    return packageFile() + ".validator";
}

std::string PackageFolder::keptRecordFile() const
{
    return packageFile() + ".kept";
}

std::string PackageFolder::newListFile() const
{
    return packageFile() + ".files";
}

std::string PackageFolder::oldListFile() const
{
    return packageFile() + ".files.old";
}

std::string PackageFolder::unpackFolder() const
{
    return FileUtils::join(folder, "unpack");
}

std::string PackageFolder::unpackedFile(const std::string& name) const
{
    return FileUtils::join(unpackFolder(), name);
}

std::string PackageFolder::backupFolder() const
{
    return FileUtils::join(folder, "backup");
}

std::string PackageFolder::backupFolder(const std::string& targetDir) const
{
    return FileUtils::below(backupFolder(), targetDir);
}

std::string PackageFolder::backupFile(const std::string& targetDir, const std::string& name) const
{
    return FileUtils::join(backupFolder(targetDir), name);
}

std::string PackageFolder::unpackAgainFolder() const
{
    return FileUtils::join(folder, "unpack-again");
}

std::string PackageFolder::recordFile() const
{
    return FileUtils::join(temp, packageMd5 + RECORD_SUFFIX);
}

std::string PackageFolder::mark(const char* name) const
{
    return FileUtils::join(folder, name);
}

void PackageFolder::requireInTemp(const std::string& path) const
{
    vt::util::PathRules::requireInside(path, temp, productPath);
}

void PackageFolder::removePlantedLinks(vt::util::FileOperations& files) const
{
    // .tmp is the program's own scratch space: a link in place of one of its
    // names is removed, never what it leads to. Outer names first: a link
    // there would make the inner ones lead elsewhere.
    for (const std::string& path : {temp, FileUtils::join(temp, AFTER_CUT_FOLDER), recordFile(), folder, packageFile(),
                                    validatorFile(), keptRecordFile(), partsFile(), newListFile(), oldListFile(), unpackFolder(), backupFolder(),
                                    unpackAgainFolder(), mark(MOVED_ASIDE_MARK), mark(ROLLING_BACK_MARK),
                                    mark(INSTALLED_MARK)})
    {
        removePlantedLink(path, files);
    }
}

void PackageFolder::removePlantedLink(const std::string& path, vt::util::FileOperations& files)
{
    if (!PathKind::isLink(path)) return;
    poco_warning_f1(getLogger(), "Removing a link in the temporary folder: %s", path);
    files.remove(path);
}

void PackageFolder::removeUnpackFolder(vt::util::FileOperations& files) const
{
    try
    {
        requireInTemp(unpackFolder());
        files.deleteIfExists(unpackFolder());
    }
    catch (const Poco::Exception& e)
    {
        poco_warning_f1(getLogger(), "Error when cleaning up the update: %s", e.displayText());
    }
}

void PackageFolder::removeScratch(vt::util::FileOperations& files) const
{
    try
    {
        for (const std::string& path : {recordFile(), unpackFolder(), backupFolder(), newListFile(), oldListFile()})
        {
            requireInTemp(path);
            files.deleteIfExists(path);
        }
    }
    catch (const Poco::Exception& e)
    {
        poco_warning_f1(getLogger(), "Error when cleaning up the update: %s", e.displayText());
    }
}

void PackageFolder::removePackageFile(vt::util::FileOperations& files) const
{
    for (const std::string& path : {packageFile(), validatorFile(), keptRecordFile(), partsFile()})
    {
        if (Poco::File(path).exists()) files.remove(path);
    }
    removeIfEmpty(files);
}

void PackageFolder::removeIfEmpty(vt::util::FileOperations& files) const
{
    try
    {
        std::vector<std::string> names;
        Poco::File(folder).list(names);
        if (names.empty()) files.remove(folder);
    }
    catch (const Poco::Exception&)
    {
        // A folder that cannot be listed or removed is left; it holds nothing.
    }
}

void PackageFolder::removeEmptyFolders(const std::string& at, vt::util::FileOperations& files) const
{
    if (!PathKind::isFolder(at)) return;
    requireInTemp(at);
    // Only folders, deepest first: a file found here is not known to be ours alone.
    std::vector<std::string> folders;
    const std::function<void(const std::string&)> collect = [&](const std::string& inside) {
        std::vector<std::string> names;
        Poco::File(inside).list(names);
        if (std::any_of(names.begin(), names.end(), FileOperations::isUnfinishedFolder))
        {
            files.clearHalfMadeFolders(inside);
            names.clear();
            Poco::File(inside).list(names);
        }
        for (const auto& name : names)
        {
            // Left by the clearing above: it may be a folder with no content on the drive.
            if (FileOperations::isUnfinishedFolder(name)) continue;
            const std::string path = FileUtils::join(inside, name);
            if (PathKind::isFolder(path)) collect(path);
        }
        folders.push_back(inside);
    };
    collect(at);
    files.removeKeepingSpaceUntilFlushed(folders);
    // A folder that still holds a half-made folder can only be put aside,
    // under a name of that kind itself.
    for (const auto& path : folders)
    {
        if (!PathKind::present(path)) continue;
        std::vector<std::string> names;
        Poco::File(path).list(names);
        if (!names.empty() && std::all_of(names.begin(), names.end(), FileOperations::isUnfinishedFolder))
        {
            files.rename(path, FileOperations::unfinishedName(path));
        }
    }
}

void PackageFolder::clearFinished(vt::util::FileOperations& files) const
{
    requireInTemp(folder);
    files.removeKeepingSpaceUntilFlushed({mark(INSTALLED_MARK), mark(ROLLING_BACK_MARK), mark(MOVED_ASIDE_MARK)});
    removeEmptyFolders(folder, files);
}

void PackageFolder::removeUnwanted(vt::util::FileOperations& files) const
{
    if (!PathKind::isFolder(folder) || PathKind::present(recordFile())) return;
    requireInTemp(folder);
    std::vector<std::string> names;
    Poco::File(folder).list(names);
    std::vector<std::string> beside;
    for (const auto& name : names)
    {
        const std::string path = FileUtils::join(folder, name);
        if (!FileOperations::isUnfinishedFolder(name) && !PathKind::isFolder(path)) beside.push_back(path);
    }
    files.removeKeepingSpaceUntilFlushed(beside);
    removeEmptyFolders(folder, files);
}

void PackageFolder::removeUnlisted(const vt::util::ProductPaths& paths, vt::util::FileOperations& files,
                                   const std::set<std::string>& listed)
{
    const std::string& tempDir = paths.tempDir;
    try
    {
        if (!PathKind::isFolder(tempDir)) return;
        vt::util::PathRules::requireInside(tempDir, tempDir, paths.productDir);
        std::vector<std::string> names;
        Poco::File(tempDir).list(names);
        for (const auto& name : names)
        {
            // Only the folders named by a digest are packages'.
            const bool digest = name.size() == 32 && name.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
            if (!digest || listed.count(Poco::toLower(name))) continue;
            const std::string path = FileUtils::join(tempDir, name);
            removePlantedLink(path, files);
            if (!PathKind::isFolder(path)) continue;
            poco_information_f1(getLogger(), "Removing %s: the update no longer lists it", path);
            PackageFolder(paths, name, "").removeUnwanted(files);
        }
    }
    catch (const Poco::Exception& e)
    {
        if (FileOperations::isReadOnlyDrive(e)) FileOperations::rethrowAsReadOnly(e);
        poco_warning_f2(getLogger(), "Cannot tidy the temporary folder %s: %s", tempDir, e.displayText());
    }
}

void PackageFolder::clearHalfMadeFolders(const vt::util::ProductPaths& paths, vt::util::FileOperations& files)
{
    const std::string& tempDir = paths.tempDir;
    try
    {
        if (!PathKind::isFolder(tempDir)) return;
        vt::util::PathRules::requireInside(tempDir, tempDir, paths.productDir);
        files.clearHalfMadeFolders(tempDir);
        std::vector<std::string> names;
        Poco::File(tempDir).list(names);
        for (const auto& name : names)
        {
            const std::string path = FileUtils::join(tempDir, name);
            if (!FileOperations::isUnfinishedFolder(name) && PathKind::isFolder(path)) files.clearHalfMadeFolders(path);
        }
    }
    catch (const Poco::FileReadOnlyException&)
    {
        throw;
    }
    catch (const Poco::Exception& e)
    {
        poco_warning_f2(getLogger(), "Cannot clear what a cut left in %s: %s", tempDir, e.displayText());
    }
}

} }
