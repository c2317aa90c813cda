#pragma once

#include "vtupdater/install/InstallRecord.h"
#include "vtutil/storage/FileOperations.h"
#include "vtutil/ProductPaths.h"

#include <map>
#include <string>
#include <vector>

namespace vt { namespace updater {

/// Moves an unpacked and verified package into the product so that whatever
/// instant the process dies or the stick is pulled, the next start leaves
/// the package wholly old or wholly new. A FAT or exFAT stick keeps no order
/// between two flushes and has no atomic move between folders, so every step
/// whose outcome a later one relies on is flushed onto the drive before that
/// one begins:
///
///  1. the new files in the unpack folder, the folders they and the backup
///     go in, and the install record (with its own digest);
///  2. the product's files that the package replaces, moved (renamed) into
///     the backup, then a mark that they are all there;
///  3. the new files moved in, the check file last, after the others.
///
/// From step 1 on the package file stays on the drive until the end, so an
/// interrupted installation is always finished: a new file that a cut lost
/// is unpacked again from it. Every file is judged by reading it, never by
/// its name alone. A move whose two folder writes a cut split can leave one
/// file under two names sharing one space; removing either name would give
/// the other's space away, so both names go into ".tmp/after-cut", which the
/// program never touches again (a repair of the stick sorts them out).
class PackageInstall
{
public:
    /// Works on the product directory and the temporary folder of paths. All
    /// changes go through files, which must outlive this object.
    PackageInstall(const vt::util::ProductPaths& paths, vt::util::FileOperations& files);

    /// The package's folder in the temporary folder, and its parts.
    std::string packageFolder(const std::string& packageMd5) const;
    std::string unpackFolder(const std::string& packageMd5) const;
    std::string backupFolder(const std::string& packageMd5) const;
    /// Where the record of the package's installation is kept.
    std::string recordPath(const std::string& packageMd5) const;
    /// The new file in the unpack folder, its place in the product, its copy in the backup.
    std::string unpackedFile(const InstallRecord& record, const std::string& name) const;
    std::string targetFile(const InstallRecord& record, const std::string& name) const;
    std::string backupFile(const InstallRecord& record, const std::string& name) const;

    /// Forces what was unpacked onto the drive. Throws Poco::Exception. It
    /// changes nothing in the product, so a slow drive taking its time here
    /// holds no launch back.
    void flushUnpacked() const;
    /// Makes the folders the replaced files are moved aside into. Throws
    /// Poco::Exception (nothing moved yet).
    void makeBackupFolders(const InstallRecord& record) const;
    /// Writes the record and forces it, and everything made before it, onto
    /// the drive; flushUnpacked must have run first. Throws Poco::Exception
    /// (nothing moved yet).
    void begin(const InstallRecord& record) const;
    /// Forces the moves into the backup onto the drive and marks them done
    /// there. Throws Poco::Exception.
    void endMoveAside(const InstallRecord& record) const;
    /// A rename; across file systems a copy beside the target renamed over
    /// it, then the source removed. Throws Poco::Exception.
    void moveFile(const std::string& source, const std::string& target) const;
    /// Moves the new files in, in the record's order; the last one (the
    /// check file) only once the others are on the drive, and it too is
    /// forced onto the drive before this returns true. False at the first
    /// move that fails, after logging "Error moving file %s: %s"; the files
    /// moved before stay moved until rollBack. Throws Poco::Exception for a
    /// path outside the product or a flush that fails.
    bool moveFiles(const InstallRecord& record) const;
    /// Takes the new files out again and puts every replaced file that is in
    /// the backup back. False when some file could not be put back (logged).
    bool rollBack(const InstallRecord& record) const;
    /// Removes the installation's scratch by name (never by listing what a
    /// cut may have left there), the package file too when the package is
    /// whole, and then the record. Throws Poco::Exception.
    void end(const InstallRecord& record, bool whole) const;

    /// Finishes, or when that is not possible undoes, every installation
    /// whose record was left behind, and clears its folders; one log line
    /// each. Never throws Poco::Exception (failures are logged; the record
    /// then stays for the next run), except Poco::FileReadOnlyException when
    /// the drive turned read-only: then nothing more may be tried on it.
    void settleInterrupted() const;

    /// Throws Poco::IllegalStateException when path, with its links resolved,
    /// is not inside folder (also resolved), or folder is not inside the product.
    void requireInside(const std::string& path, const std::string& folder) const;

private:
    void settle(const std::string& recordFile) const;
    /// Step 2 again for a run that died before marking it done: every old
    /// file still in the product goes into the backup.
    void finishMoveAside(const InstallRecord& record) const;
    /// Step 3 again: every new file that is not in place and readable with
    /// its digest is moved in from the unpack folder, or unpacked again from
    /// the package file. False when the package file cannot give them.
    bool finishMoveIn(const InstallRecord& record) const;
    /// Unpacks the package file once more into a fresh folder and moves the
    /// files named in missing from there into the unpack folder. False when
    /// the package file is not the package the record names.
    bool unpackAgain(const InstallRecord& record, const std::vector<std::string>& missing) const;
    /// Puts the old files back when the package file cannot finish it.
    bool undo(const InstallRecord& record) const;
    /// True when a and b could be one file under two names: both hold bytes,
    /// and the same ones.
    bool mayShareSpace(const std::string& a, const std::string& b) const;
    /// Moves path into a new folder of ".tmp/after-cut", keeping its name below root.
    void setAside(const std::string& path, const std::string& root, const std::string& relative) const;
    /// The record's folders below root, deepest first.
    std::vector<std::string> foldersBelow(const InstallRecord& record, const std::string& root) const;
    /// Removes a folder left by a finished installation whose record a cut
    /// had already removed: its marks and empty folders only.
    void clearFinished(const std::string& folder) const;
    /// Removes folder and the folders in it that hold no file.
    void removeEmptyFolders(const std::string& folder) const;
    std::string markPath(const std::string& packageMd5, const char* mark) const;

    const std::string productDir;
    const std::string tempDir;
    vt::util::FileOperations& files;
    /// Where setAside put each path while one record is settled, for undo.
    mutable std::map<std::string, std::string> keptAside;
};

} }
