#include "vtupdater/PackageInstall.h"

#include "vtutil/FileTools.h"
#include "vtutil/FileUtils.h"
#include "vtutil/Logging.h"
#include "vtutil/PathRules.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Path.h>
#include <Poco/String.h>

#include <sys/stat.h>

namespace vt { namespace updater {

using vt::util::FileTools;
using vt::util::FileUtils;
using vt::util::getLogger;
using vt::util::PathRules;

namespace {

const char* const RECORD_SUFFIX = ".install";
const char* const UNFINISHED_SUFFIX = ".new";

std::string below(const std::string& folder, const std::string& relative)
{
    return relative.empty() ? folder : FileUtils::join(folder, relative);
}

/// True when something, a dangling link included, is at path.
bool present(const std::string& path)
{
    struct stat status = {};
    return ::lstat(path.c_str(), &status) == 0;
}

bool isFolder(const std::string& path)
{
    struct stat status = {};
    return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool isLink(const std::string& path)
{
    struct stat status = {};
    return ::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

std::string parentOf(const std::string& path)
{
    return Poco::Path(path).parent().toString();
}

bool onOneFileSystem(const std::string& a, const std::string& b)
{
    struct stat first = {};
    struct stat second = {};
    return ::lstat(a.c_str(), &first) != 0 || ::stat(b.c_str(), &second) != 0 || first.st_dev == second.st_dev;
}

/// Where a file from another file system is copied before it replaces the target.
std::string arrivingCopyOf(const std::string& target)
{
    return target + ".vtnew";
}

}

PackageInstall::PackageInstall(const vt::util::ProductPaths& paths, vt::util::FileOperations& files):
    productDir(paths.productDir),
    tempDir(paths.tempDir),
    files(files)
{
}

std::string PackageInstall::packageFolder(const std::string& packageMd5) const
{
    return FileUtils::join(tempDir, packageMd5);
}

std::string PackageInstall::unpackFolder(const std::string& packageMd5) const
{
    return FileUtils::join(packageFolder(packageMd5), "unpack");
}

std::string PackageInstall::backupFolder(const std::string& packageMd5) const
{
    return FileUtils::join(packageFolder(packageMd5), "backup");
}

std::string PackageInstall::recordPath(const std::string& packageMd5) const
{
    return FileUtils::join(tempDir, packageMd5 + RECORD_SUFFIX);
}

std::string PackageInstall::unpackedFile(const InstallRecord& record, const std::string& name) const
{
    return FileUtils::join(unpackFolder(record.packageMd5), name);
}

std::string PackageInstall::targetFile(const InstallRecord& record, const std::string& name) const
{
    return FileUtils::join(below(productDir, record.targetDir), name);
}

std::string PackageInstall::backupFile(const InstallRecord& record, const std::string& name) const
{
    return FileUtils::join(below(backupFolder(record.packageMd5), record.targetDir), name);
}

void PackageInstall::requireInside(const std::string& path, const std::string& folder) const
{
    // A folder not made yet has nothing that could lead elsewhere: its nearest
    // existing ancestor is checked with the folder, and the path lies below it by name.
    const bool inside = PathRules::resolvesInsideFolder(folder, productDir)
                        && (present(folder) ? PathRules::resolvesInsideFolder(path, folder)
                                            : PathRules::isInsideFolder(path, folder));
    if (!inside)
    {
        throw Poco::IllegalStateException("Refusing to touch a path outside " + folder, path);
    }
}

// --- One installation ---

void PackageInstall::flushUnpacked() const
{
    // The new files must be on the drive before the record relies on them.
    files.syncDrive(tempDir);
}

void PackageInstall::flushBackup() const
{
    files.syncDrive(tempDir);
}

void PackageInstall::begin(const InstallRecord& record) const
{
    const std::string path = recordPath(record.packageMd5);
    const std::string unfinished = path + UNFINISHED_SUFFIX;
    requireInside(unfinished, tempDir);
    // Written as it is made: for a package of many files the text is large.
    files.writeFile(unfinished, [&record](std::ostream& out) { record.write(out); });
    files.sync(unfinished);
    files.rename(unfinished, path);
    files.sync(tempDir);
}

void PackageInstall::moveFile(const std::string& source, const std::string& target) const
{
    if (onOneFileSystem(source, parentOf(target)))
    {
        files.rename(source, target);
        return;
    }
    // Across file systems the copy arrives beside the target first, so that
    // the target is still replaced in one step.
    const std::string arriving = arrivingCopyOf(target);
    files.copyFile(source, arriving);
    files.sync(arriving);
    files.rename(arriving, target);
    files.remove(source);
}

bool PackageInstall::moveFiles(const InstallRecord& record) const
{
    const std::string targetFolder = below(productDir, record.targetDir);
    poco_debug_f2(getLogger(), "Moving files from  %s to %s", unpackFolder(record.packageMd5), targetFolder);
    // Each folder is checked once: resolving every path in full costs dozens
    // of system calls per file, which packages of many small files feel.
    std::string checkedSourceFolder;
    std::string checkedTargetFolder;
    for (const auto& file : record.files)
    {
        const std::string source = unpackedFile(record, file.name);
        const std::string target = targetFile(record, file.name);
        poco_debug_f2(getLogger(), "Moving file %s to %s", source, targetFolder);
        try
        {
            const std::string sourceFolder = parentOf(source);
            if (sourceFolder != checkedSourceFolder)
            {
                requireInside(sourceFolder, tempDir);
                checkedSourceFolder = sourceFolder;
            }
            // A link in the unpack folder could lead anywhere; a file there leads nowhere else.
            if (isLink(source)) throw Poco::IllegalStateException("Refusing to touch a path outside " + tempDir, source);
            // The target's folder is checked, not the target: a link there is replaced, never followed.
            const std::string targetParent = parentOf(target);
            if (targetParent != checkedTargetFolder)
            {
                requireInside(targetParent, productDir);
                checkedTargetFolder = targetParent;
            }
            moveFile(source, target);
        }
        catch (const Poco::Exception& e)
        {
            poco_warning_f2(getLogger(), "Error moving file %s: %s", source, e.displayText());
            return false;
        }
    }
    return true;
}

bool PackageInstall::rollBack(const InstallRecord& record) const
{
    bool complete = true;
    for (auto it = record.files.rbegin(); it != record.files.rend(); ++it)
    {
        const std::string target = targetFile(record, it->name);
        const std::string backup = backupFile(record, it->name);
        try
        {
            requireInside(parentOf(target), productDir);
            if (present(arrivingCopyOf(target))) files.remove(arrivingCopyOf(target));
            if (it->replaces)
            {
                // No backup: the old file was never moved aside, or an
                // earlier attempt put it back; either way it is in its place.
                if (!present(backup)) continue;
                requireInside(backup, tempDir);
                moveFile(backup, target);
            }
            else if (present(target) && !isFolder(target))
            {
                files.remove(target);
            }
        }
        catch (const Poco::Exception& e)
        {
            poco_warning_f2(getLogger(), "Error moving file %s: %s", backup, e.displayText());
            complete = false;
        }
    }
    return complete;
}

void PackageInstall::end(const InstallRecord& record, bool whole) const
{
    const std::string path = recordPath(record.packageMd5);
    const std::string scratch = whole ? packageFolder(record.packageMd5) : unpackFolder(record.packageMd5);
    requireInside(path, tempDir);
    requireInside(scratch, tempDir);
    files.syncDrive(productDir);
    // Cleared while the record still says what it is for, so that a run dying
    // here leaves nothing that the next one would not clear.
    files.deleteIfExists(scratch);
    files.remove(path);
    files.sync(tempDir);
}

// --- Records left by a run that died ---

void PackageInstall::settleInterrupted() const
{
    try
    {
        if (!isFolder(tempDir)) return;
        requireInside(tempDir, tempDir);
        std::vector<std::string> names;
        Poco::File(tempDir).list(names);
        for (const auto& name : names)
        {
            const std::string path = FileUtils::join(tempDir, name);
            // A record never completed: nothing has moved for it.
            if (Poco::endsWith(name, std::string(RECORD_SUFFIX) + UNFINISHED_SUFFIX)) files.remove(path);
        }
        for (const auto& name : names)
        {
            if (Poco::endsWith(name, std::string(RECORD_SUFFIX))) settle(FileUtils::join(tempDir, name));
        }
    }
    catch (const Poco::Exception& e)
    {
        poco_warning_f2(getLogger(), "Cannot settle the interrupted installation %s: %s", tempDir, e.displayText());
    }
}

void PackageInstall::settle(const std::string& recordFile) const
{
    try
    {
        const InstallRecord record = InstallRecord::fromText(FileTools::readFile(recordFile));
        if (recordPath(record.packageMd5) != recordFile)
        {
            throw Poco::DataFormatException("Install record in the wrong place", recordFile);
        }
        InstallRecord pending;
        const bool finished = canFinish(record, pending) && prepareFinish(pending) && moveFiles(pending);
        if (!finished && !rollBack(record))
        {
            throw Poco::IOException("The backup could not be put back completely");
        }
        end(record, finished);
        if (finished)
        {
            poco_information_f1(getLogger(), "Finished the interrupted installation of %s", record.packageName);
        }
        else
        {
            files.deleteIfExists(backupFolder(record.packageMd5));
            poco_warning_f1(getLogger(), "Undid the interrupted installation of %s", record.packageName);
        }
    }
    catch (const Poco::Exception& e)
    {
        poco_warning_f2(getLogger(), "Cannot settle the interrupted installation %s: %s", recordFile, e.displayText());
    }
}

bool PackageInstall::canFinish(const InstallRecord& record, InstallRecord& pending) const
{
    pending = record;
    pending.files.clear();
    for (const auto& file : record.files)
    {
        const std::string unpacked = unpackedFile(record, file.name);
        if (present(unpacked) && FileTools::md5OfFile(unpacked) == file.md5)
        {
            pending.files.push_back(file);
        }
        else if (FileTools::md5OfFile(targetFile(record, file.name)) != file.md5)
        {
            return false;
        }
    }
    return true;
}

bool PackageInstall::prepareFinish(const InstallRecord& pending) const
{
    std::string madeFolder;
    bool movedAside = false;
    for (const auto& file : pending.files)
    {
        const std::string target = targetFile(pending, file.name);
        const std::string backup = backupFile(pending, file.name);
        try
        {
            // The run may have died before it made the folders of the new files.
            const std::string folder = parentOf(target);
            if (folder != madeFolder)
            {
                requireInside(folder, productDir);
                files.makeFolders(folder);
                madeFolder = folder;
            }
            // Its new version still waits in the unpack folder, so what
            // stands in its place is the old one.
            if (!file.replaces || present(backup) || !present(target) || isFolder(target)) continue;
            requireInside(parentOf(backup), tempDir);
            files.makeFolders(parentOf(backup));
            moveFile(target, backup);
            movedAside = true;
        }
        catch (const Poco::Exception& e)
        {
            poco_warning_f2(getLogger(), "Error moving file %s: %s", target, e.displayText());
            return false;
        }
    }
    if (movedAside) flushBackup();
    return true;
}

} }
