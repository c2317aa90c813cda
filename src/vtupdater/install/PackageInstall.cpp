#include "vtupdater/install/PackageInstall.h"

#include "vtupdater/unpack/OnePassReader.h"
#include "vtutil/FileTools.h"
#include "vtutil/FileUtils.h"
#include "vtutil/Logging.h"
#include "vtutil/PathRules.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Path.h>
#include <Poco/String.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <set>

namespace vt { namespace updater {

using vt::util::FileOperations;
using vt::util::FileTools;
using vt::util::FileUtils;
using vt::util::getLogger;
using vt::util::PathRules;

namespace {

const char* const RECORD_SUFFIX = ".install";
const char* const UNFINISHED_SUFFIX = ".new";
/// In the package folder once every replaced file is in the backup, on the drive.
const char* const MOVED_ASIDE_MARK = "moved-aside";
/// In the package folder once a run began taking a failed installation back.
const char* const ROLLING_BACK_MARK = "rolling-back";
/// Where the names a cut may have left sharing one space are kept for good.
const char* const AFTER_CUT_FOLDER = "after-cut";
/// Where a package is unpacked once more when a cut lost some of its new files.
const char* const UNPACK_AGAIN_FOLDER = "unpack-again";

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

/// A regular file that holds bytes, and so space that a second name could share.
bool holdsSpace(const std::string& path)
{
    struct stat status = {};
    return ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0;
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

/// A read-only drive stops everything; the caller must learn it as such.
[[noreturn]] void rethrowReadOnly(const Poco::Exception& e)
{
    if (dynamic_cast<const Poco::FileReadOnlyException*>(&e)) e.rethrow();
    throw Poco::FileReadOnlyException(e.displayText());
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

std::string PackageInstall::markPath(const std::string& packageMd5, const char* mark) const
{
    return FileUtils::join(packageFolder(packageMd5), mark);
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

void PackageInstall::makeBackupFolders(const InstallRecord& record) const
{
    const std::string backup = backupFolder(record.packageMd5);
    requireInside(backup, tempDir);
    files.deleteIfExists(backup);
    requireInside(below(backup, record.targetDir), backup);
    // One tree, made and flushed at once.
    std::set<std::string> folders;
    for (const auto& file : record.files)
    {
        if (!file.replaces) continue;
        const std::string folder = Poco::Path(FileUtils::join(record.targetDir.empty() ? "." : record.targetDir, file.name))
                                       .parent()
                                       .toString(Poco::Path::PATH_UNIX);
        folders.insert(folder);
    }
    if (!record.targetDir.empty()) folders.insert(record.targetDir);
    files.makeFolderTree(backup, std::vector<std::string>(folders.begin(), folders.end()));
}

void PackageInstall::begin(const InstallRecord& record) const
{
    const std::string path = recordPath(record.packageMd5);
    requireInside(path, tempDir);
    // Written in place: a rename on a FAT stick is two writes that a cut can
    // split. The record's digest tells a torn one, which no move relied on yet.
    files.writeFile(path, [&record](std::ostream& out) { record.write(out); });
    // The record, the folders made for the moves and the unpacked files,
    // all on the drive before the first file of the product moves.
    files.syncDrive(path);
}

void PackageInstall::endMoveAside(const InstallRecord& record) const
{
    // The moves must be on the drive before the mark says so, and the mark
    // before the first new file takes an old one's place.
    files.syncDrive(tempDir);
    files.writeFile(markPath(record.packageMd5, MOVED_ASIDE_MARK), [](std::ostream&) {});
    files.syncDrive(tempDir);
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
    for (std::size_t i = 0; i < record.files.size(); ++i)
    {
        const auto& file = record.files[i];
        const bool last = i + 1 == record.files.size();
        // The check file goes in only once every other file is on the drive:
        // until then the package still counts as out of date.
        if (last && i > 0) files.syncDrive(targetFolder);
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
                if (!isFolder(targetParent)) files.makeFolders(targetParent);
                checkedTargetFolder = targetParent;
            }
            moveFile(source, target);
        }
        catch (const Poco::Exception& e)
        {
            if (FileOperations::isReadOnlyDrive(e)) rethrowReadOnly(e);
            poco_warning_f2(getLogger(), "Error moving file %s: %s", source, e.displayText());
            return false;
        }
    }
    files.syncDrive(targetFolder);
    return true;
}

bool PackageInstall::rollBack(const InstallRecord& record) const
{
    // Marked first: a cut in the middle leaves old files that have come back
    // beside their names in the backup, which the next start must then treat
    // as possibly one file under two names.
    files.writeFile(markPath(record.packageMd5, ROLLING_BACK_MARK), [](std::ostream&) {});
    files.syncDrive(tempDir);
    bool complete = true;
    for (auto it = record.files.rbegin(); it != record.files.rend(); ++it)
    {
        const std::string target = targetFile(record, it->name);
        const std::string unpacked = unpackedFile(record, it->name);
        const std::string backup = backupFile(record, it->name);
        try
        {
            requireInside(parentOf(target), productDir);
            if (present(arrivingCopyOf(target))) files.remove(arrivingCopyOf(target));
            // A new file that moved in goes back where it came from: renaming
            // the old one over it would give its space away in the same step.
            if (!present(unpacked) && present(target) && !isFolder(target))
            {
                requireInside(parentOf(unpacked), tempDir);
                moveFile(target, unpacked);
            }
            // No backup: the old file was never moved aside, or an earlier
            // attempt put it back; either way it is in its place.
            if (it->replaces && present(backup) && !present(target))
            {
                requireInside(backup, tempDir);
                moveFile(backup, target);
            }
        }
        catch (const Poco::Exception& e)
        {
            if (FileOperations::isReadOnlyDrive(e)) rethrowReadOnly(e);
            poco_warning_f2(getLogger(), "Error moving file %s: %s", backup, e.displayText());
            complete = false;
        }
    }
    files.syncDrive(tempDir);
    return complete;
}

std::vector<std::string> PackageInstall::foldersBelow(const InstallRecord& record, const std::string& root) const
{
    std::set<std::string> folders;
    for (const auto& file : record.files)
    {
        for (Poco::Path folder = Poco::Path(file.name).parent(); folder.depth() > 0; folder.popDirectory())
        {
            folders.insert(FileUtils::join(root, folder.toString(Poco::Path::PATH_UNIX)));
        }
    }
    std::vector<std::string> deepestFirst(folders.begin(), folders.end());
    std::sort(deepestFirst.begin(), deepestFirst.end(), [](const std::string& a, const std::string& b) {
        const auto depth = [](const std::string& path) { return std::count(path.begin(), path.end(), '/'); };
        return depth(a) != depth(b) ? depth(a) > depth(b) : a < b;
    });
    return deepestFirst;
}

void PackageInstall::end(const InstallRecord& record, bool whole) const
{
    const std::string path = recordPath(record.packageMd5);
    const std::string folder = packageFolder(record.packageMd5);
    const std::string unpack = unpackFolder(record.packageMd5);
    const std::string backup = backupFolder(record.packageMd5);
    requireInside(path, tempDir);
    requireInside(folder, tempDir);
    // By name only: a cut can leave stale entries in a folder made just
    // before it, and removing those would give away space other files use.
    std::vector<std::string> scratch;
    for (const auto& file : record.files)
    {
        scratch.push_back(unpackedFile(record, file.name));
        if (file.replaces) scratch.push_back(backupFile(record, file.name));
    }
    for (const auto& sub : foldersBelow(record, unpack)) scratch.push_back(sub);
    const std::string backupTarget = below(backup, record.targetDir);
    for (const auto& sub : foldersBelow(record, backupTarget)) scratch.push_back(sub);
    for (Poco::Path up(Poco::Path(backupTarget).makeDirectory()); up.depth() > Poco::Path(backup).makeDirectory().depth();
         up.popDirectory())
    {
        scratch.push_back(up.toString());
    }
    scratch.push_back(unpack);
    scratch.push_back(backup);
    files.removeKeepingSpaceUntilFlushed(scratch);
    // Folders the archive named without files in them, made while unpacking.
    removeEmptyFolders(unpack);
    if (whole)
    {
        const std::string packageFile = FileUtils::join(folder, record.packageName);
        files.removeKeepingSpaceUntilFlushed({packageFile, packageFile + ".validator"});
    }
    // The record goes once the scratch is gone, the marks after it: a cut
    // in between leaves a folder that clearFinished recognises.
    files.removeKeepingSpaceUntilFlushed({path});
    files.removeKeepingSpaceUntilFlushed({markPath(record.packageMd5, ROLLING_BACK_MARK),
                                          markPath(record.packageMd5, MOVED_ASIDE_MARK)});
    removeEmptyFolders(folder);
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
            // A record never completed by an earlier version: nothing has moved for it.
            if (Poco::endsWith(name, std::string(RECORD_SUFFIX) + UNFINISHED_SUFFIX)) files.remove(path);
        }
        std::set<std::string> settled;
        for (const auto& name : names)
        {
            if (!Poco::endsWith(name, std::string(RECORD_SUFFIX))) continue;
            settle(FileUtils::join(tempDir, name));
            settled.insert(name.substr(0, name.size() - std::string(RECORD_SUFFIX).size()));
        }
        for (const auto& name : names)
        {
            const std::string folder = FileUtils::join(tempDir, name);
            if (settled.count(name) || name == AFTER_CUT_FOLDER || FileOperations::isUnfinishedFolder(name)
                || !isFolder(folder) || isLink(folder))
            {
                continue;
            }
            std::vector<std::string> inside;
            Poco::File(folder).list(inside);
            // A package folder that a cut left at the end of its clean-up.
            if (inside.empty() || present(FileUtils::join(folder, MOVED_ASIDE_MARK))) clearFinished(folder);
        }
    }
    catch (const Poco::FileReadOnlyException&)
    {
        throw;
    }
    catch (const Poco::Exception& e)
    {
        if (FileOperations::isReadOnlyDrive(e)) rethrowReadOnly(e);
        poco_warning_f2(getLogger(), "Cannot settle the interrupted installation %s: %s", tempDir, e.displayText());
    }
}

void PackageInstall::clearFinished(const std::string& folder) const
{
    requireInside(folder, tempDir);
    files.removeKeepingSpaceUntilFlushed({FileUtils::join(folder, MOVED_ASIDE_MARK), FileUtils::join(folder, ROLLING_BACK_MARK)});
    removeEmptyFolders(folder);
}

void PackageInstall::removeEmptyFolders(const std::string& folder) const
{
    if (!isFolder(folder)) return;
    requireInside(folder, tempDir);
    // Only folders, deepest first: a file found here is not known to be ours alone.
    std::vector<std::string> folders;
    const std::function<void(const std::string&)> collect = [&](const std::string& at) {
        std::vector<std::string> names;
        Poco::File(at).list(names);
        for (const auto& name : names)
        {
            // Never looked at: it may be a folder with no content on the drive.
            if (FileOperations::isUnfinishedFolder(name)) continue;
            const std::string path = FileUtils::join(at, name);
            if (isFolder(path)) collect(path);
        }
        folders.push_back(at);
    };
    collect(folder);
    files.removeKeepingSpaceUntilFlushed(folders);
    // A folder that a stopped run left holding a half-made folder can only
    // be put aside, under a name that is never looked at either.
    for (const auto& at : folders)
    {
        if (!present(at)) continue;
        std::vector<std::string> names;
        Poco::File(at).list(names);
        if (!names.empty() && std::all_of(names.begin(), names.end(), FileOperations::isUnfinishedFolder))
        {
            files.rename(at, FileOperations::unfinishedName(at));
        }
    }
}

void PackageInstall::settle(const std::string& recordFile) const
{
    keptAside.clear();
    InstallRecord record;
    try
    {
        record = InstallRecord::fromText(FileTools::readFile(recordFile));
        if (recordPath(record.packageMd5) != recordFile)
        {
            throw Poco::DataFormatException("Install record in the wrong place", recordFile);
        }
    }
    catch (const Poco::DataFormatException& e)
    {
        // Nothing of the product moves before its record is whole on the
        // drive: a record that is not whole was never relied on.
        poco_warning_f2(getLogger(), "Cannot settle the interrupted installation %s: %s", recordFile, e.displayText());
        files.removeKeepingSpaceUntilFlushed({recordFile});
        return;
    }
    try
    {
        if (!present(markPath(record.packageMd5, MOVED_ASIDE_MARK))) finishMoveAside(record);
        const bool finished = finishMoveIn(record);
        if (!finished && !undo(record))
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
            poco_warning_f1(getLogger(), "Undid the interrupted installation of %s", record.packageName);
        }
    }
    catch (const Poco::Exception& e)
    {
        if (FileOperations::isReadOnlyDrive(e)) rethrowReadOnly(e);
        poco_warning_f2(getLogger(), "Cannot settle the interrupted installation %s: %s", recordFile, e.displayText());
    }
}

void PackageInstall::setAside(const std::string& path, const std::string& root, const std::string& relative) const
{
    requireInside(path, root);
    const std::string afterCut = FileUtils::join(tempDir, AFTER_CUT_FOLDER);
    // A new folder each time: renaming onto a name already there would give its space away.
    std::string destination;
    for (int n = 1;; ++n)
    {
        destination = FileUtils::join(FileUtils::join(afterCut, std::to_string(n)), relative);
        if (!present(destination)) break;
    }
    poco_warning_f2(getLogger(), "Keeping %s aside in %s: a cut may have left it sharing its space with another file",
                    path, destination);
    files.makeFolders(parentOf(destination));
    files.rename(path, destination);
    keptAside[path] = destination;
}

void PackageInstall::finishMoveAside(const InstallRecord& record) const
{
    const std::string backup = backupFolder(record.packageMd5);
    for (const auto& file : record.files)
    {
        if (!file.replaces) continue;
        const std::string target = targetFile(record, file.name);
        const std::string saved = backupFile(record, file.name);
        if (!present(target) || isFolder(target)) continue;
        requireInside(parentOf(target), productDir);
        requireInside(parentOf(saved), backup);
        if (present(saved))
        {
            // A move that a cut split leaves the old file under both names.
            if (mayShareSpace(target, saved))
            {
                setAside(target, productDir, FileUtils::join("product", FileUtils::join(record.targetDir, file.name)));
                setAside(saved, tempDir, FileUtils::join("backup", FileUtils::join(record.targetDir, file.name)));
                continue;
            }
            // Two different files: the backup is the old one (an earlier
            // version of the program copied it there), and what stands in
            // the product is not needed to finish.
            files.remove(target);
            continue;
        }
        files.makeFolders(parentOf(saved));
        moveFile(target, saved);
    }
    endMoveAside(record);
}

bool PackageInstall::mayShareSpace(const std::string& a, const std::string& b) const
{
    // One file under two names always reads the same through both.
    if (!holdsSpace(a) || !holdsSpace(b)) return false;
    const std::string digest = FileTools::md5OfFile(a);
    return !digest.empty() && digest == FileTools::md5OfFile(b);
}

bool PackageInstall::finishMoveIn(const InstallRecord& record) const
{
    if (record.files.empty()) return true;
    const bool rolledBack = present(markPath(record.packageMd5, ROLLING_BACK_MARK));
    std::vector<std::string> missing;
    // Which files still have to move in from the unpack folder.
    std::vector<bool> toMove(record.files.size(), false);
    bool lastInPlace = false;
    for (std::size_t i = 0; i < record.files.size(); ++i)
    {
        const auto& file = record.files[i];
        const std::string target = targetFile(record, file.name);
        const std::string unpacked = unpackedFile(record, file.name);
        const std::string saved = backupFile(record, file.name);
        const std::string inProduct = FileUtils::join("product", FileUtils::join(record.targetDir, file.name));
        requireInside(parentOf(target), productDir);
        requireInside(parentOf(unpacked), tempDir);
        const bool hasTarget = present(target) && !isFolder(target);
        if (hasTarget && present(unpacked) && mayShareSpace(target, unpacked))
        {
            // A move in (or back out) that a cut split: one file under both names.
            setAside(target, productDir, inProduct);
            setAside(unpacked, tempDir, FileUtils::join("unpack", file.name));
            missing.push_back(file.name);
            toMove[i] = true;
            continue;
        }
        if (hasTarget && FileTools::md5OfFile(target) == file.md5)
        {
            if (i + 1 == record.files.size()) lastInPlace = true;
            continue;
        }
        if (hasTarget)
        {
            // Not the new file: an old one that an undone run put back, or a damaged one.
            if (rolledBack && present(saved) && mayShareSpace(target, saved))
            {
                setAside(target, productDir, inProduct);
                setAside(saved, tempDir, FileUtils::join("backup", FileUtils::join(record.targetDir, file.name)));
            }
            else if (file.replaces && !present(saved))
            {
                // The old file, alone: it is the backup again.
                files.makeFolders(parentOf(saved));
                moveFile(target, saved);
            }
            else
            {
                // Read differently from every other name it could share
                // space with, so it is alone: damaged, it can simply go.
                files.removeKeepingSpaceUntilFlushed({target});
            }
        }
        toMove[i] = true;
        if (present(unpacked) && FileTools::md5OfFile(unpacked) == file.md5) continue;
        // Alone too (the product's name reads otherwise, or is gone): it was on the drive before any move.
        if (present(unpacked)) files.removeKeepingSpaceUntilFlushed({unpacked});
        missing.push_back(file.name);
    }
    // The check file may not claim the new version while others are still missing.
    if (lastInPlace && std::count(toMove.begin(), toMove.end(), true) > 0)
    {
        const std::string checkFile = record.files.back().name;
        moveFile(targetFile(record, checkFile), unpackedFile(record, checkFile));
        files.syncDrive(tempDir);
        toMove.back() = true;
    }
    if (!missing.empty() && !unpackAgain(record, missing)) return false;

    InstallRecord pending = record;
    pending.files.clear();
    for (std::size_t i = 0; i < record.files.size(); ++i)
    {
        if (toMove[i]) pending.files.push_back(record.files[i]);
    }
    return moveFiles(pending);
}

bool PackageInstall::unpackAgain(const InstallRecord& record, const std::vector<std::string>& missing) const
{
    const std::string packageFile = FileUtils::join(packageFolder(record.packageMd5), record.packageName);
    const std::string again = FileUtils::join(packageFolder(record.packageMd5), UNPACK_AGAIN_FOLDER);
    requireInside(again, tempDir);
    if (!present(packageFile)) return false;
    // An earlier attempt that a cut stopped may have left anything there.
    if (present(again)) setAside(again, tempDir, UNPACK_AGAIN_FOLDER);
    files.makeFolders(again);
    bool verified = false;
    {
        const std::atomic<bool> never(false);
        OnePassReader package(packageFile, again, files);
        if (package.readPackageFile(never) == record.packageMd5)
        {
            const UnpackResult unpacked = package.verifyUnpackedFiles(never);
            for (const auto& problem : unpacked.problems) poco_warning(getLogger(), problem);
            verified = unpacked.verified;
        }
    }
    if (!verified)
    {
        // Written by this run, which no cut interrupted: it can all go.
        files.deleteIfExists(again);
        return false;
    }
    files.syncDrive(again);
    for (const auto& name : missing)
    {
        const std::string source = FileUtils::join(again, name);
        const std::string destination = unpackedFile(record, name);
        requireInside(parentOf(destination), tempDir);
        files.makeFolders(parentOf(destination));
        files.rename(source, destination);
    }
    files.syncDrive(again);
    files.deleteIfExists(again);
    return true;
}

bool PackageInstall::undo(const InstallRecord& record) const
{
    bool complete = true;
    for (auto it = record.files.rbegin(); it != record.files.rend(); ++it)
    {
        const std::string target = targetFile(record, it->name);
        const std::string unpacked = unpackedFile(record, it->name);
        const std::string saved = backupFile(record, it->name);
        // Kept aside for sharing its space: a copy of it has space of its own.
        // Without its backup the old file is what stood in its place (an
        // undone run had put it back); with one, the twin there was the new file.
        auto aside = keptAside.find(saved);
        if (aside == keptAside.end()) aside = keptAside.find(target);
        const bool oldOneKept = present(saved) || aside != keptAside.end();
        const bool inPlace = present(target) && !isFolder(target);
        if (it->replaces && !oldOneKept)
        {
            // What stands there is the only copy left (the old file itself
            // when the package did not change it): it stays.
            if (!inPlace) complete = false;
            continue;
        }
        if (inPlace)
        {
            if (present(unpacked)) setAside(target, productDir, FileUtils::join("product", FileUtils::join(record.targetDir, it->name)));
            else moveFile(target, unpacked);
        }
        if (!it->replaces) continue;
        if (present(saved)) moveFile(saved, target);
        else files.copyFile(aside->second, target);
    }
    files.syncDrive(tempDir);
    return complete;
}

} }
