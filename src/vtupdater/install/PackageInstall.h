#pragma once

#include "vtupdater/PackageFolder.h"
#include "vtupdater/descriptor/UpdateInfo.h"
#include "vtupdater/install/AfterCutFolder.h"
#include "vtupdater/install/InstallRecord.h"
#include "vtupdater/install/InstalledFiles.h"
#include "vtupdater/install/LaunchGate.h"
#include "vtupdater/unpack/UnpackResult.h"
#include "vtutil/storage/FileOperations.h"
#include "vtutil/ProductPaths.h"

#include <atomic>
#include <string>
#include <vector>

namespace vt { namespace updater {

/// The installation of one package into the product, made so that whatever
/// instant the process dies or the stick is pulled, the next start leaves the
/// package wholly old or wholly new. A FAT or exFAT stick keeps no order
/// between two flushes and has no atomic move between folders, so every step
/// whose outcome a later one relies on is flushed onto the drive before that
/// one begins. The steps of install():
///
///  1. the new files in the unpack folder, and the new list of the package's
///     installed files beside the package file, flushed (outside the launch gate);
///  2. under the gate: the target folders and the backup's folders, then the
///     install record (with its own digest), all flushed (begin);
///  3. the product's files that the package replaces, and those of its old
///     list that the new version drops (when still as it left them), moved
///     (renamed) into the backup, with the old list itself; flushed, then the
///     mark "moved-aside", flushed (createBackup);
///  4. the new files moved in, then the new list, flushed, then the check
///     file, flushed (moveFiles);
///  5. the mark "installed" written: the product is whole and new, and what
///     is left is scratch, which the launch does not wait for (markInstalled);
///  6. the folders that held removed files and are empty now removed, then
///     the scratch (with the removed files) by the record's names, the package file when no
///     later entry needs it, then the record, then the marks (clearScratch,
///     once the product has started; at once for a package file kept).
///
/// A failure in step 3 puts the moved files back (rollBack); one in step 4
/// takes the new files out and the old ones back (restoreBackup).
///
/// From step 2 on the package file stays on the drive until the end, so an
/// interrupted installation is always finished (settle): a new file that a
/// cut lost is unpacked again from it, and the old files are put back only
/// when it cannot give them. Every file is judged by reading it, never by its
/// name alone; two names that a cut may have left sharing one space go to
/// the AfterCutFolder.
///
/// All changes go through files, which must outlive the object. Worker thread.
class PackageInstall
{
public:
    /// The installation of entry's package from what was unpacked for it
    /// (its files are taken over). Changes nothing on the drive.
    PackageInstall(const vt::util::ProductPaths& paths, vt::util::FileOperations& files, const UpdateEntry& entry,
                   UnpackResult unpacked);
    /// The removal of a retired package's files, as an installation with no
    /// new files: each file of its list (kept at listFile) that is still as
    /// it left it, and the list itself. Changes nothing on the drive.
    PackageInstall(const vt::util::ProductPaths& paths, vt::util::FileOperations& files, const InstalledFiles& list,
                   const std::string& listFile);
    /// Where the folder of a retired package's removal is named, in place of a package's digest.
    static std::string retiringDigest(const std::string& packageName);
    /// The installation that record describes, left behind by an earlier run.
    PackageInstall(const vt::util::ProductPaths& paths, vt::util::FileOperations& files, const InstallRecord& record);

    /// Installs the package: true when its new files are in place, false
    /// when it did not verify (the problems logged) or a move failed and the
    /// old files went back. keepPackageFile leaves the package file for a
    /// later entry that installs it elsewhere, and removes this
    /// installation's scratch before returning; otherwise a true answer
    /// leaves the scratch, package file and record for clearScratch (or the
    /// next start). Throws Poco::Exception; the record then lets the next
    /// start finish what is left.
    /// Poco::FileReadOnlyException means nothing more may be tried on the drive.
    bool install(LaunchGate& gate, const std::atomic<bool>& cancelled, bool keepPackageFile);
    /// Removes what an installation that install() answered true for left:
    /// the scratch by the record's names, the package file, the record, the
    /// marks. Changes nothing in the product. Throws Poco::Exception; the
    /// record then lets the next start finish it.
    void clearScratch() const;
    /// Finishes the recorded installation, or when the package file cannot
    /// give the new files, undoes it, then clears its folders; logs which.
    /// Throws Poco::Exception when neither is possible (the record stays).
    void settle();

    /// Makes the folders the replaced files are moved aside into. Throws
    /// Poco::Exception (nothing moved yet).
    void makeBackupFolders() const;
    /// Moves every product file the record says the package replaces into
    /// the backup, by renaming: the install record and the backup's folders
    /// must already be on the drive. Stops at the next file once cancelled.
    /// Throws Poco::Exception; the files moved before stay moved.
    void createBackup(const std::atomic<bool>& cancelled);

    const InstallRecord& record() const;
    /// The new file's place in the product.
    std::string targetFile(const std::string& name) const;

private:
    /// Notes which unpacked files replace a product file and puts the check
    /// file last. Changes nothing on the drive.
    void prepareInstall(const std::string& checkFile);
    /// Adds the new list of installed files to the record, and the files of
    /// the old list that the new version drops and that are still as the
    /// package left them, to be removed. Changes nothing on the drive.
    void prepareList();
    /// True when the file to remove stands in the product as the package
    /// left it (same size and MD5), in a folder inside the product.
    bool stillInstalled(const InstallRecord::File& file) const;
    /// Writes the new list where it waits to move in (step 1).
    void writeNewList();
    /// Writes the new list there again from the record, and flushes it.
    void writeListAgain() const;
    /// Removes the folders that held files removed and are empty now.
    void removeEmptiedFolders() const;
    /// Forces what was unpacked onto the drive. It changes nothing in the
    /// product, so a slow drive taking its time here holds no launch back.
    void flushUnpacked() const;
    /// Creates the target directory and the folders of the new files.
    void makeTargetFolders() const;
    /// Writes the record and forces it, and everything made before it, onto the drive.
    void begin() const;
    /// Moves one old file into the backup unless a copy is there already.
    void moveAside(const InstallRecord::File& file);
    /// Forces the moves into the backup onto the drive and marks them done there.
    void endMoveAside() const;
    /// Marks the new files as all in, after they are on the drive: a start
    /// that finds the mark beside the record only clears the scratch.
    void markInstalled() const;
    /// Moves the new files in, in order; the last one (the check file) only
    /// once the others are on the drive, and it too is forced onto the drive
    /// before this returns true. False at the first move that fails, after
    /// logging "Error moving file %s: %s". Throws Poco::Exception for a path
    /// outside the product or a flush that fails.
    bool moveFiles(const std::deque<InstallRecord::File>& files) const;
    /// Takes the new files out again and puts every replaced file that is in
    /// the backup back. False when some file could not be put back (logged).
    bool rollBack() const;
    /// rollBack after a failed move in, as the log has always named it.
    bool restoreBackup() const;
    /// Removes the scratch by name (never by listing what a cut may have left
    /// there), the package file too when whole, then the record and the marks.
    void end(bool whole) const;

    /// Step 3 again for a run that died before marking it done.
    void finishMoveAside();
    /// Step 4 again: every new file that is not in place and readable with
    /// its digest is moved in from the unpack folder, or unpacked again from
    /// the package file. False when the package file cannot give them.
    bool finishMoveIn();
    /// Unpacks the package file once more and moves the files named in
    /// missing from there into the unpack folder. False when the package file
    /// is not the package the record names.
    bool unpackAgain(const std::vector<std::string>& missing);
    /// Step 3 again for one file to remove: one that an undone run put
    /// back goes aside again, unless it is no longer as the package left it.
    void finishRemoval(const InstallRecord::File& file, bool hasTarget, bool rolledBack);
    /// Puts the old files back when the package file cannot finish it.
    bool undo();
    /// A rename; across file systems a copy beside the target renamed over
    /// it, then the source removed. Throws Poco::Exception.
    void moveFile(const std::string& source, const std::string& target) const;
    void requireInProduct(const std::string& path) const;
    /// Where the record's file stands in the product, waits to move in, and is moved aside.
    std::string productPath(const InstallRecord::File& file) const;
    std::string unpackedPath(const InstallRecord::File& file) const;
    std::string backupPath(const InstallRecord::File& file) const;
    /// Where the file is named in the after-cut folder: below "product", "unpack" or "backup".
    std::string inProduct(const InstallRecord::File& file) const;
    std::string inBackup(const InstallRecord::File& file) const;
    std::string inUnpack(const InstallRecord::File& file) const;

    const vt::util::ProductPaths paths;
    vt::util::FileOperations& files;
    InstallRecord installRecord;
    const PackageFolder folder;
    /// The package's check on its unpacking, empty for a recorded installation.
    UnpackResult unpacked;
    /// Where the names a cut may have left sharing one space go, and undo finds them.
    AfterCutFolder afterCut;
    /// The new list of installed files until it is written.
    std::string newListText;
    /// The folders moveAside checked last.
    std::string checkedTargetFolder;
    std::string checkedBackupFolder;
};

} }
