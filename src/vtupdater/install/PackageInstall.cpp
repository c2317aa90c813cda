// The crash-safe installation of one package, and the settling of one that a cut interrupted.
#include "vtupdater/install/PackageInstall.h"

#include "vtupdater/install/AfterCutFolder.h"
#include "vtupdater/install/InstalledFiles.h"
#include "vtupdater/unpack/OnePassReader.h"
#include "vtutil/FileTools.h"
#include "vtutil/FileUtils.h"
#include "vtutil/Logging.h"
#include "vtutil/PathRules.h"
#include "vtutil/storage/PathKind.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/MD5Engine.h>
#include <Poco/Path.h>

#include <sys/stat.h>

#include <algorithm>
#include <set>

namespace vt { namespace updater {

using vt::util::FileOperations;
using vt::util::FileTools;
using vt::util::FileUtils;
using vt::util::getLogger;
using vt::util::PathKind;
using vt::util::PathRules;

namespace {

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

/// The folders of the record's files (those chosen, all but the list by
/// default) below root, deepest first.
std::vector<std::string> foldersBelow(const InstallRecord& record, const std::string& root,
                                      bool (*chosen)(const InstallRecord::File&) = nullptr)
{
    std::set<std::string> folders;
    for (const auto& file : record.files)
    {
        if (file.listOfFiles || (chosen && !chosen(file))) continue;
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

/// Removes names in groups of the size one flush of removeKeepingSpaceUntilFlushed
/// takes, so that a package of many files never has all its scratch paths in memory.
class RemovalInGroups
{
public:
    explicit RemovalInGroups(FileOperations& files): files(files) {}

    void add(std::string path)
    {
        group.push_back(std::move(path));
        if (group.size() == GROUP) removeGroup();
    }

    /// Removes what was added since the last group went.
    void removeGroup()
    {
        if (group.empty()) return;
        files.removeKeepingSpaceUntilFlushed(group);
        group.clear();
    }

private:
    static constexpr std::size_t GROUP = 256;
    FileOperations& files;
    std::vector<std::string> group;
};

InstallRecord recordFor(const UpdateEntry& entry, UnpackResult& unpacked)
{
    InstallRecord record;
    record.packageName = entry.packageName;
    record.packageMd5 = entry.packageMd5;
    record.targetDir = entry.targetDir;
    record.files = std::move(unpacked.files);
    record.partsMd5 = unpacked.partsMd5;
    record.unchanged = std::move(unpacked.unchanged);
    return record;
}

}

PackageInstall::PackageInstall(const vt::util::ProductPaths& paths, vt::util::FileOperations& files,
                               const UpdateEntry& entry, UnpackResult unpackedFiles):
    paths(paths),
    files(files),
    installRecord(recordFor(entry, unpackedFiles)),
    folder(paths, entry.packageMd5, entry.packageName),
    unpacked(std::move(unpackedFiles)),
    afterCut(paths, files)
{
    prepareInstall(entry.checkFile);
}

PackageInstall::PackageInstall(const vt::util::ProductPaths& paths, vt::util::FileOperations& files,
                               const InstallRecord& record):
    paths(paths),
    files(files),
    installRecord(record),
    folder(paths, record.packageMd5, record.packageName),
    afterCut(paths, files)
{
    unpacked.verified = true;
}

PackageInstall::PackageInstall(const vt::util::ProductPaths& paths, vt::util::FileOperations& files,
                               const InstalledFiles& list, const std::string& listFile):
    paths(paths),
    files(files),
    folder(paths, retiringDigest(list.packageName), list.packageName),
    afterCut(paths, files)
{
    unpacked.verified = true;
    installRecord.packageName = list.packageName;
    installRecord.packageMd5 = retiringDigest(list.packageName);
    installRecord.targetDir = list.targetDir;
    for (const auto& listed : list.files)
    {
        InstallRecord::File file{listed.name, listed.md5, true};
        file.size = listed.size;
        file.crc32 = listed.crc32;
        file.removes = true;
        if (stillInstalled(file)) installRecord.files.push_back(file);
    }
    InstallRecord::File listItself{InstalledFiles::relativePath(list.packageName),
                                   FileDigest::ofHex(FileTools::md5OfFile(listFile)), true};
    listItself.size = Poco::File(listFile).getSize();
    listItself.removes = true;
    listItself.listOfFiles = true;
    installRecord.files.push_back(listItself);
}

std::string PackageInstall::retiringDigest(const std::string& packageName)
{
    Poco::MD5Engine digest;
    digest.update("retired " + packageName);
    return Poco::DigestEngine::digestToHex(digest.digest());
}

const InstallRecord& PackageInstall::record() const
{
    return installRecord;
}

std::string PackageInstall::targetFile(const std::string& name) const
{
    return FileUtils::join(FileUtils::below(paths.productDir, installRecord.targetDir), name);
}

std::string PackageInstall::productPath(const InstallRecord::File& file) const
{
    return file.listOfFiles ? FileUtils::join(paths.productDir, file.name) : targetFile(file.name);
}

std::string PackageInstall::unpackedPath(const InstallRecord::File& file) const
{
    return file.listOfFiles ? folder.newListFile() : folder.unpackedFile(file.name);
}

std::string PackageInstall::backupPath(const InstallRecord::File& file) const
{
    return file.listOfFiles ? folder.oldListFile() : folder.backupFile(installRecord.targetDir, file.name);
}

std::string PackageInstall::inProduct(const InstallRecord::File& file) const
{
    return FileUtils::join("product", file.listOfFiles ? file.name : FileUtils::join(installRecord.targetDir, file.name));
}

std::string PackageInstall::inBackup(const InstallRecord::File& file) const
{
    return FileUtils::join("backup", file.listOfFiles ? file.name : FileUtils::join(installRecord.targetDir, file.name));
}

std::string PackageInstall::inUnpack(const InstallRecord::File& file) const
{
    return FileUtils::join("unpack", file.name);
}

void PackageInstall::requireInProduct(const std::string& path) const
{
    PathRules::requireInside(path, paths.productDir, paths.productDir);
}

// --- The installation ---

bool PackageInstall::install(LaunchGate& gate, const std::atomic<bool>& cancelled, bool keepPackageFile)
{
    for (const auto& problem : unpacked.problems) poco_warning(getLogger(), problem);
    if (!unpacked.verified)
    {
        folder.removeScratch(files);
        return false;
    }

    // Held for the whole move-or-restore step, so that closing the gate never
    // lets the product start while its files are being replaced.
    std::unique_lock<std::mutex> step;
    try
    {
        writeNewList();
        // Outside the step: flushing a whole drive can take long, and nothing
        // of the product changes during it.
        flushUnpacked();
        step = gate.enter();
        if (!step.owns_lock()) throw Poco::IllegalStateException("Not installing into a product that has been started");
        // Every folder a move goes into exists on the drive before the first
        // move: on a FAT stick a move into a folder made in the same flush
        // may reach the drive before the folder does.
        makeTargetFolders();
        makeBackupFolders();
        begin();
    }
    catch (const Poco::Exception&)
    {
        folder.removeScratch(files);
        throw;
    }

    // From here on the record lets the next run finish what this one leaves.
    try
    {
        createBackup(cancelled);
        endMoveAside();
    }
    catch (const Poco::Exception& e)
    {
        if (FileOperations::isReadOnlyDrive(e)) throw;
        // Nothing new has moved in yet: the files moved aside go back, and
        // the package stays for the next run. What cannot go back is left to
        // the next start, by the record.
        if (rollBack())
        {
            // The product is whole again: a launch waiting after a cancel need
            // not wait for the unpack folder to be cleared.
            step.unlock();
            end(false);
            folder.removeScratch(files);
        }
        throw;
    }

    if (moveFiles(installRecord.files))
    {
        step.unlock();
        // A package still to be installed into another folder keeps its file,
        // and that installation needs the same scratch names: only this
        // installation's scratch goes, now.
        if (keepPackageFile)
        {
            removeEmptiedFolders();
            end(false);
            folder.removeScratch(files);
            return true;
        }
        markInstalled();
        return true;
    }
    if (restoreBackup()) end(false);
    return false;
}

void PackageInstall::prepareInstall(const std::string& checkFile)
{
    const std::string target = FileUtils::below(paths.productDir, installRecord.targetDir);
    // What the backup moves aside: a file in the product's place, unless it is
    // reached through a link that leads out of the product (it stays where it
    // is; moving the new file in refuses that folder later).
    std::string lastFolder;
    bool folderInside = false;
    for (auto& file : installRecord.files)
    {
        const std::string source = FileUtils::join(target, file.name);
        const std::string parent = parentOf(source);
        if (parent != lastFolder)
        {
            folderInside = !Poco::File(parent).exists() || PathRules::resolvesInsideFolder(parent, paths.productDir);
            lastFolder = parent;
        }
        file.replaces = folderInside && PathKind::standsAsFile(source);
    }
    prepareList();
    // The files removed go aside with the replaced ones and move nowhere; the
    // list moves in next to last and the check file last: until it does, the
    // package still counts as out of date.
    const auto rank = [&checkFile](const InstallRecord::File& file) {
        if (file.removes) return 0;
        if (file.listOfFiles) return 2;
        return file.name == checkFile ? 3 : 1;
    };
    std::sort(installRecord.files.begin(), installRecord.files.end(),
              [&rank](const InstallRecord::File& a, const InstallRecord::File& b) {
                  return rank(a) != rank(b) ? rank(a) < rank(b) : a.name < b.name;
              });
}

void PackageInstall::prepareList()
{
    const InstalledFiles newList = InstalledFiles::of(installRecord);
    const std::string listName = InstalledFiles::relativePath(installRecord.packageName);
    const std::string listPath = FileUtils::join(paths.productDir, listName);
    const auto oldList = InstalledFiles::read(listPath, installRecord.packageName);
    // A list of the package in another target folder says nothing of this one.
    if (oldList && oldList->targetDir == installRecord.targetDir)
    {
        for (const auto& dropped : oldList->notIn(newList))
        {
            InstallRecord::File file{dropped.name, dropped.md5, true};
            file.size = dropped.size;
            file.crc32 = dropped.crc32;
            file.removes = true;
            // Only the file as the package left it: one the player changed stays.
            if (stillInstalled(file)) installRecord.files.push_back(file);
        }
    }
    // Something of the player's where the list or its folder goes: the
    // package installs as it did before lists, and removes nothing next time.
    const std::string listFolder = parentOf(listPath);
    if (PathKind::isFolder(listPath) || (PathKind::present(listFolder) && !PathKind::isFolder(listFolder))) return;
    newListText = newList.text();
    Poco::MD5Engine digest;
    digest.update(newListText);
    InstallRecord::File list{listName, FileDigest(digest.digest()), PathKind::standsAsFile(listPath)};
    list.listOfFiles = true;
    installRecord.files.push_back(list);
}

bool PackageInstall::stillInstalled(const InstallRecord::File& file) const
{
    const std::string path = productPath(file);
    const std::string parent = parentOf(path);
    if (!PathKind::isFolder(parent) || !PathRules::resolvesInsideFolder(parent, paths.productDir)) return false;
    if (PathKind::isLink(path) || !PathKind::standsAsFile(path)) return false;
    try
    {
        return Poco::File(path).getSize() == file.size && FileTools::md5OfFile(path) == file.md5.hex();
    }
    catch (const Poco::Exception&)
    {
        return false;
    }
}

void PackageInstall::writeNewList()
{
    if (newListText.empty()) return;
    const std::string path = folder.newListFile();
    folder.requireInTemp(path);
    files.writeFile(path, [this](std::ostream& out) { out << newListText; });
    newListText.clear();
    newListText.shrink_to_fit();
}

void PackageInstall::writeListAgain() const
{
    const std::string path = folder.newListFile();
    folder.requireInTemp(path);
    if (PathKind::present(path)) files.removeKeepingSpaceUntilFlushed({path});
    files.writeFile(path, [this](std::ostream& out) { InstalledFiles::of(installRecord).write(out); });
    // On the drive before a rename gives it its place.
    files.syncDrive(path);
}

void PackageInstall::flushUnpacked() const
{
    // The new files must be on the drive before the record relies on them.
    files.syncDrive(paths.tempDir);
}

void PackageInstall::makeTargetFolders() const
{
    const std::string target = FileUtils::below(paths.productDir, installRecord.targetDir);
    requireInProduct(target);
    files.makeFoldersOfTheirOwn(target);
    std::string lastFolder;
    const auto makeFolder = [&](const std::string& path) {
        if (path == lastFolder) return;
        requireInProduct(path);
        files.makeFoldersOfTheirOwn(path);
        lastFolder = path;
    };
    for (const auto& name : unpacked.folders) makeFolder(FileUtils::join(target, name));
    for (const auto& file : installRecord.files)
    {
        if (!file.removes) makeFolder(parentOf(productPath(file)));
    }
}

void PackageInstall::makeBackupFolders() const
{
    const std::string backup = folder.backupFolder();
    folder.requireInTemp(backup);
    files.deleteIfExists(backup);
    PathRules::requireInside(folder.backupFolder(installRecord.targetDir), backup, paths.productDir);
    // One tree, made and flushed at once.
    const std::string targetDir = installRecord.targetDir;
    std::set<std::string> folders;
    for (const auto& file : installRecord.files)
    {
        // The old list waits beside the package file.
        if (!file.replaces || file.listOfFiles) continue;
        folders.insert(Poco::Path(FileUtils::join(targetDir.empty() ? "." : targetDir, file.name))
                           .parent()
                           .toString(Poco::Path::PATH_UNIX));
    }
    if (!targetDir.empty()) folders.insert(targetDir);
    files.makeFolderTree(backup, std::vector<std::string>(folders.begin(), folders.end()));
}

void PackageInstall::begin() const
{
    const std::string path = folder.recordFile();
    folder.requireInTemp(path);
    // Written in place: a rename on a FAT stick is two writes that a cut can
    // split. The record's digest tells a torn one, which no move relied on yet.
    files.writeFile(path, [this](std::ostream& out) { installRecord.write(out); });
    // The record, the folders made for the moves and the unpacked files,
    // all on the drive before the first file of the product moves.
    files.syncDrive(path);
}

void PackageInstall::createBackup(const std::atomic<bool>& cancelled)
{
    poco_debug_f2(getLogger(), "Creating backup for %s in %s", folder.packageFile(), folder.backupFolder());
    folder.requireInTemp(folder.backupFolder());
    for (const auto& file : installRecord.files)
    {
        // After a cancel, or once the product is about to start, the backup
        // stops at the next file and what it moved goes back.
        if (cancelled) throw Poco::IllegalStateException("The backup stopped: the update was cancelled");
        if (!file.replaces) continue;
        // The line keeps its words though the file is moved, not copied: it
        // is the line the log has always had for this step.
        poco_debug_f2(getLogger(), "Copying %s to %s", productPath(file), backupPath(file));
        moveAside(file);
    }
}

void PackageInstall::moveAside(const InstallRecord::File& file)
{
    const std::string target = productPath(file);
    const std::string saved = backupPath(file);
    if (!PathKind::present(target) || PathKind::isFolder(target)) return;
    // A file to remove that the player has changed since is theirs now.
    if (file.removes && !stillInstalled(file)) return;
    // Each folder is checked once, as in moveFiles.
    const std::string targetFolder = parentOf(target);
    if (targetFolder != checkedTargetFolder)
    {
        requireInProduct(targetFolder);
        checkedTargetFolder = targetFolder;
    }
    const std::string savedFolder = parentOf(saved);
    if (savedFolder != checkedBackupFolder)
    {
        if (file.listOfFiles) folder.requireInTemp(savedFolder);
        else PathRules::requireInside(savedFolder, folder.backupFolder(), paths.productDir);
        checkedBackupFolder = savedFolder;
    }
    if (PathKind::present(saved))
    {
        // The running program's second name, made below: it stays in its place.
        if (PathKind::sameFile(target, saved)) return;
        // A move that a cut split leaves the old file under both names.
        if (AfterCutFolder::mayShareSpace(target, saved))
        {
            afterCut.keep(target, paths.productDir, inProduct(file));
            afterCut.keep(saved, paths.tempDir, inBackup(file));
            return;
        }
        // Two different files: the backup is the old one (an earlier
        // version of the program copied it there), and what stands in
        // the product is not needed to finish.
        files.remove(target);
        return;
    }
    // The run made the backup's folders before the record; a settling run
    // may find them lost with the cut.
    if (!PathKind::isFolder(savedFolder)) files.makeFolders(savedFolder);
    // The running program keeps its name until the new one replaces it in
    // one rename, so that a start that dies in between still leaves a
    // program to start, which finishes the installation. A drive without
    // links (FAT, exFAT) moves it aside like any file.
    if (PathKind::isRunningProgram(target) && files.linkIfSupported(target, saved)) return;
    moveFile(target, saved);
}

void PackageInstall::endMoveAside() const
{
    // The moves must be on the drive before the mark says so, and the mark
    // before the first new file takes an old one's place.
    files.syncDrive(paths.tempDir);
    files.writeFile(folder.mark(PackageFolder::MOVED_ASIDE_MARK), [](std::ostream&) {});
    files.syncDrive(paths.tempDir);
}

void PackageInstall::markInstalled() const
{
    // Not flushed: lost with a cut, it only makes the next start read the
    // new files before it clears the scratch. Written after the check
    // file's flush, it can never reach the drive before the new files.
    files.writeFile(folder.mark(PackageFolder::INSTALLED_MARK), [](std::ostream&) {});
}

void PackageInstall::clearScratch() const
{
    end(true);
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

bool PackageInstall::moveFiles(const std::deque<InstallRecord::File>& toMove) const
{
    const std::string targetFolder = FileUtils::below(paths.productDir, installRecord.targetDir);
    poco_debug_f2(getLogger(), "Moving files from  %s to %s", folder.unpackFolder(), targetFolder);
    // Each folder is checked once: resolving every path in full costs dozens
    // of system calls per file, which packages of many small files feel.
    std::string checkedSourceFolder;
    std::string checkedTargetFolder;
    for (std::size_t i = 0; i < toMove.size(); ++i)
    {
        const auto& file = toMove[i];
        const bool last = i + 1 == toMove.size();
        // The check file goes in only once every other file is on the drive:
        // until then the package still counts as out of date.
        if (last && i > 0) files.syncDrive(targetFolder);
        if (file.removes) continue;
        const std::string source = unpackedPath(file);
        const std::string target = productPath(file);
        poco_debug_f2(getLogger(), "Moving file %s to %s", source, targetFolder);
        try
        {
            const std::string sourceFolder = parentOf(source);
            if (sourceFolder != checkedSourceFolder)
            {
                folder.requireInTemp(sourceFolder);
                checkedSourceFolder = sourceFolder;
            }
            // A link in the unpack folder could lead anywhere; a file there leads nowhere else.
            if (PathKind::isLink(source))
            {
                throw Poco::IllegalStateException("Refusing to touch a path outside " + paths.tempDir, source);
            }
            // The target's folder is checked, not the target: a link there is replaced, never followed.
            const std::string targetParent = parentOf(target);
            if (targetParent != checkedTargetFolder)
            {
                requireInProduct(targetParent);
                if (!PathKind::isFolder(targetParent)) files.makeFolders(targetParent);
                checkedTargetFolder = targetParent;
            }
            moveFile(source, target);
        }
        catch (const Poco::Exception& e)
        {
            if (FileOperations::isReadOnlyDrive(e)) FileOperations::rethrowAsReadOnly(e);
            poco_warning_f2(getLogger(), "Error moving file %s: %s", source, e.displayText());
            return false;
        }
    }
    files.syncDrive(targetFolder);
    return true;
}

bool PackageInstall::restoreBackup() const
{
    poco_debug_f1(getLogger(), "Restoring backup %s", folder.backupFolder());
    return rollBack();
}

bool PackageInstall::rollBack() const
{
    // Marked first: a cut in the middle leaves old files that have come back
    // beside their names in the backup, which the next start must then treat
    // as possibly one file under two names.
    files.writeFile(folder.mark(PackageFolder::ROLLING_BACK_MARK), [](std::ostream&) {});
    files.syncDrive(paths.tempDir);
    bool complete = true;
    for (auto it = installRecord.files.rbegin(); it != installRecord.files.rend(); ++it)
    {
        const std::string target = productPath(*it);
        const std::string unpackedFile = unpackedPath(*it);
        const std::string backup = backupPath(*it);
        try
        {
            requireInProduct(parentOf(target));
            if (PathKind::present(arrivingCopyOf(target))) files.remove(arrivingCopyOf(target));
            // A new file that moved in goes back where it came from: renaming
            // the old one over it would give its space away in the same step.
            if (!it->removes && !PathKind::present(unpackedFile) && PathKind::present(target) && !PathKind::isFolder(target))
            {
                folder.requireInTemp(parentOf(unpackedFile));
                moveFile(target, unpackedFile);
            }
            // No backup: the old file was never moved aside, or an earlier
            // attempt put it back; either way it is in its place.
            if (it->replaces && PathKind::present(backup) && !PathKind::present(target))
            {
                folder.requireInTemp(backup);
                if (!PathKind::isFolder(parentOf(target))) files.makeFolders(parentOf(target));
                moveFile(backup, target);
            }
        }
        catch (const Poco::Exception& e)
        {
            if (FileOperations::isReadOnlyDrive(e)) FileOperations::rethrowAsReadOnly(e);
            poco_warning_f2(getLogger(), "Error moving file %s: %s", backup, e.displayText());
            complete = false;
        }
    }
    files.syncDrive(paths.tempDir);
    return complete;
}

void PackageInstall::end(bool whole) const
{
    const std::string unpack = folder.unpackFolder();
    const std::string backup = folder.backupFolder();
    if (whole) removeEmptiedFolders();
    folder.requireInTemp(folder.recordFile());
    folder.requireInTemp(folder.path());
    // By name only: a cut can leave stale entries in a folder made just
    // before it, and removing those would give away space other files use.
    RemovalInGroups scratch(files);
    // The files removed go here, with their backups.
    for (const auto& file : installRecord.files)
    {
        scratch.add(unpackedPath(file));
        if (file.replaces) scratch.add(backupPath(file));
    }
    for (const auto& sub : foldersBelow(installRecord, unpack)) scratch.add(sub);
    const std::string backupTarget = folder.backupFolder(installRecord.targetDir);
    for (const auto& sub : foldersBelow(installRecord, backupTarget)) scratch.add(sub);
    for (Poco::Path up(Poco::Path(backupTarget).makeDirectory()); up.depth() > Poco::Path(backup).makeDirectory().depth();
         up.popDirectory())
    {
        scratch.add(up.toString());
    }
    scratch.add(unpack);
    scratch.add(backup);
    scratch.removeGroup();
    // Folders the archive named without files in them, made while unpacking.
    folder.removeEmptyFolders(unpack, files);
    if (whole)
    {
        files.removeKeepingSpaceUntilFlushed(
            {folder.packageFile(), folder.validatorFile(), folder.keptRecordFile(), folder.partsFile()});
    }
    // The record goes once the scratch is gone, the marks after it: a cut
    // in between leaves a folder that clearFinished recognises.
    files.removeKeepingSpaceUntilFlushed({folder.recordFile()});
    files.removeKeepingSpaceUntilFlushed({folder.mark(PackageFolder::INSTALLED_MARK),
                                          folder.mark(PackageFolder::ROLLING_BACK_MARK),
                                          folder.mark(PackageFolder::MOVED_ASIDE_MARK)});
    folder.removeEmptyFolders(folder.path(), files);
}

void PackageInstall::removeEmptiedFolders() const
{
    const std::string target = FileUtils::below(paths.productDir, installRecord.targetDir);
    const auto removed = [](const InstallRecord::File& file) { return file.removes; };
    const auto folders = foldersBelow(installRecord, target, removed);
    if (folders.empty()) return;
    for (const auto& path : folders) requireInProduct(path);
    // Deepest first; a folder that still holds anything stays.
    files.removeKeepingSpaceUntilFlushed(folders);
}

// --- Settling what a cut left ---

void PackageInstall::settle()
{
    // Marked once every new file was in on the drive: only the scratch is left.
    const bool installed = PathKind::present(folder.mark(PackageFolder::INSTALLED_MARK));
    if (!installed && !PathKind::present(folder.mark(PackageFolder::MOVED_ASIDE_MARK))) finishMoveAside();
    const bool finished = installed || finishMoveIn();
    if (!finished && !undo()) throw Poco::IOException("The backup could not be put back completely");
    end(finished);
    if (finished)
    {
        poco_information_f1(getLogger(), "Finished the interrupted installation of %s", installRecord.packageName);
    }
    else
    {
        poco_warning_f1(getLogger(), "Undid the interrupted installation of %s", installRecord.packageName);
    }
}

void PackageInstall::finishMoveAside()
{
    for (const auto& file : installRecord.files)
    {
        if (file.replaces) moveAside(file);
    }
    endMoveAside();
}

bool PackageInstall::finishMoveIn()
{
    const auto& recorded = installRecord.files;
    if (recorded.empty()) return true;
    const bool rolledBack = PathKind::present(folder.mark(PackageFolder::ROLLING_BACK_MARK));
    std::vector<std::string> missing;
    // Which files still have to move in from the unpack folder.
    std::vector<bool> toMove(recorded.size(), false);
    bool lastInPlace = false;
    for (std::size_t i = 0; i < recorded.size(); ++i)
    {
        const auto& file = recorded[i];
        const std::string target = productPath(file);
        const std::string unpackedFile = unpackedPath(file);
        const std::string saved = backupPath(file);
        requireInProduct(parentOf(target));
        folder.requireInTemp(parentOf(unpackedFile));
        const bool hasTarget = PathKind::present(target) && !PathKind::isFolder(target);
        if (file.removes)
        {
            finishRemoval(file, hasTarget, rolledBack);
            continue;
        }
        if (hasTarget && PathKind::present(unpackedFile) && AfterCutFolder::mayShareSpace(target, unpackedFile))
        {
            // A move in (or back out) that a cut split: one file under both names.
            afterCut.keep(target, paths.productDir, inProduct(file));
            afterCut.keep(unpackedFile, paths.tempDir, inUnpack(file));
            if (file.listOfFiles) writeListAgain();
            else missing.push_back(file.name);
            toMove[i] = true;
            continue;
        }
        if (hasTarget && FileTools::md5OfFile(target) == file.md5.hex())
        {
            if (i + 1 == recorded.size()) lastInPlace = true;
            continue;
        }
        // Not the new file: an old one that an undone run put back, or a
        // damaged one. The old program whose backup is a second name of it
        // stays: the new one replaces it in one rename.
        if (hasTarget && !PathKind::sameFile(target, saved))
        {
            if (rolledBack && PathKind::present(saved) && AfterCutFolder::mayShareSpace(target, saved))
            {
                afterCut.keep(target, paths.productDir, inProduct(file));
                afterCut.keep(saved, paths.tempDir, inBackup(file));
            }
            else if (file.replaces && !PathKind::present(saved))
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
        if (PathKind::present(unpackedFile) && FileTools::md5OfFile(unpackedFile) == file.md5.hex()) continue;
        // Alone too (the product's name reads otherwise, or is gone): it was on the drive before any move.
        if (PathKind::present(unpackedFile)) files.removeKeepingSpaceUntilFlushed({unpackedFile});
        // The list is the record's own: it is written again from it.
        if (file.listOfFiles) writeListAgain();
        else missing.push_back(file.name);
    }
    // The check file may not claim the new version while others are still missing.
    if (lastInPlace && std::count(toMove.begin(), toMove.end(), true) > 0)
    {
        moveFile(productPath(recorded.back()), unpackedPath(recorded.back()));
        files.syncDrive(paths.tempDir);
        toMove.back() = true;
    }
    if (!missing.empty() && !unpackAgain(missing)) return false;

    std::deque<InstallRecord::File> pending;
    for (std::size_t i = 0; i < recorded.size(); ++i)
    {
        if (toMove[i]) pending.push_back(recorded[i]);
    }
    return moveFiles(pending);
}

void PackageInstall::finishRemoval(const InstallRecord::File& file, bool hasTarget, bool rolledBack)
{
    if (!hasTarget) return;
    const std::string target = productPath(file);
    const std::string saved = backupPath(file);
    if (PathKind::present(saved))
    {
        // Put back by an undone run whose cut left it under both names.
        if (rolledBack && AfterCutFolder::mayShareSpace(target, saved))
        {
            afterCut.keep(target, paths.productDir, inProduct(file));
            afterCut.keep(saved, paths.tempDir, inBackup(file));
        }
        return;
    }
    // Put back by an undone run: it goes aside again, unless the player has changed it.
    if (!stillInstalled(file)) return;
    files.makeFolders(parentOf(saved));
    moveFile(target, saved);
}

bool PackageInstall::unpackAgain(const std::vector<std::string>& missing)
{
    // Of the changed files only, the partial package gives them, and only its own digest can check it.
    const bool fromParts = !installRecord.partsMd5.empty();
    const std::string packageFile = fromParts ? folder.partsFile() : folder.packageFile();
    const std::string& packageMd5 = fromParts ? installRecord.partsMd5 : installRecord.packageMd5;
    const std::string again = folder.unpackAgainFolder();
    folder.requireInTemp(again);
    if (!PathKind::present(packageFile)) return false;
    // An earlier attempt that a cut stopped may have left anything there.
    if (PathKind::present(again)) afterCut.keep(again, paths.tempDir, Poco::Path(again).getFileName());
    files.makeFolders(again);
    bool verified = false;
    {
        const std::atomic<bool> never(false);
        OnePassReader package(packageFile, again, files);
        if (package.readPackageFile(never) == packageMd5)
        {
            const UnpackResult result = package.verifyUnpackedFiles(never);
            for (const auto& problem : result.problems) poco_warning(getLogger(), problem);
            verified = result.verified;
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
        const std::string destination = folder.unpackedFile(name);
        folder.requireInTemp(parentOf(destination));
        files.makeFolders(parentOf(destination));
        files.rename(FileUtils::join(again, name), destination);
    }
    files.syncDrive(again);
    files.deleteIfExists(again);
    return true;
}

bool PackageInstall::undo()
{
    bool complete = true;
    for (auto it = installRecord.files.rbegin(); it != installRecord.files.rend(); ++it)
    {
        const std::string target = productPath(*it);
        const std::string unpackedFile = unpackedPath(*it);
        const std::string saved = backupPath(*it);
        // Kept aside for sharing its space: a copy of it has space of its own.
        // Without its backup the old file is what stood in its place (an
        // undone run had put it back); with one, the twin there was the new file.
        std::string keptCopy = afterCut.keptCopyOf(saved);
        if (keptCopy.empty()) keptCopy = afterCut.keptCopyOf(target);
        const bool oldOneKept = PathKind::present(saved) || !keptCopy.empty();
        const bool inPlace = PathKind::present(target) && !PathKind::isFolder(target);
        // The old program never left its place; its backup is a second name of it.
        if (it->replaces && PathKind::sameFile(target, saved)) continue;
        if (it->replaces && !oldOneKept)
        {
            // What stands there is the only copy left (the old file itself
            // when the package did not change it): it stays. A file to remove
            // that is in neither place was the player's to delete.
            if (!inPlace && !it->removes) complete = false;
            continue;
        }
        if (inPlace && !it->removes)
        {
            if (PathKind::present(unpackedFile)) afterCut.keep(target, paths.productDir, inProduct(*it));
            else moveFile(target, unpackedFile);
        }
        if (!it->replaces) continue;
        if (!PathKind::isFolder(parentOf(target))) files.makeFolders(parentOf(target));
        if (PathKind::present(saved)) moveFile(saved, target);
        else files.copyFile(keptCopy, target);
    }
    files.syncDrive(paths.tempDir);
    return complete;
}

} }
