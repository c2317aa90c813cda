#pragma once

#include "vtupdater/InstallRecord.h"
#include "vtutil/storage/FileOperations.h"
#include "vtutil/ProductPaths.h"

#include <string>

namespace vt { namespace updater {

/// Moves an unpacked and verified package into the product so that whatever
/// instant the process dies or the drive is pulled, the package ends up
/// wholly old or wholly new: an install record is forced onto the drive
/// before the first file moves, the files it replaces are moved aside into
/// the backup (never copied: a stick's time is the bytes it writes), each new
/// file then takes its place by a single rename, the check file moves last,
/// and the record goes once the moves are on the drive. The record says where
/// each old file is: in the backup when it is there, else still in its place.
/// A record found at start-up is settled first.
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
    /// Writes the record and forces it onto the drive; flushUnpacked must
    /// have run first. Throws Poco::Exception (nothing moved yet).
    void begin(const InstallRecord& record) const;
    /// Forces the moves into the backup onto the drive. Throws
    /// Poco::Exception. A drive without a journal may otherwise keep a later
    /// rename and lose an earlier one: no new file may take an old one's
    /// place before the old one's name in the backup is on the drive.
    void flushBackup() const;
    /// A rename; across file systems a copy beside the target renamed over
    /// it, then the source removed. Throws Poco::Exception.
    void moveFile(const std::string& source, const std::string& target) const;
    /// Moves the new files in, in the record's order. False at the first move
    /// that fails, after logging "Error moving file %s: %s"; the files moved
    /// before stay moved until rollBack. Throws Poco::Exception only for a
    /// path outside the product.
    bool moveFiles(const InstallRecord& record) const;
    /// Puts every replaced file that is in the backup back and removes the
    /// files the package added. False when some file could not be put back (logged).
    bool rollBack(const InstallRecord& record) const;
    /// Forces the moves onto the drive, removes the package folder when the
    /// package is whole (else only its unpack folder), and then the record.
    /// Throws Poco::Exception.
    void end(const InstallRecord& record, bool whole) const;

    /// Finishes, or when that is not possible undoes, every installation
    /// whose record was left behind, and clears its folders; one log line
    /// each. Never throws Poco::Exception (failures are logged; the record
    /// then stays for the next run).
    void settleInterrupted() const;

    /// Throws Poco::IllegalStateException when path, with its links resolved,
    /// is not inside folder (also resolved), or folder is not inside the product.
    void requireInside(const std::string& path, const std::string& folder) const;

private:
    void settle(const std::string& recordFile) const;
    /// True when every new file is in place or waits verified in the unpack
    /// folder; pending gets the record of those that still have to move.
    bool canFinish(const InstallRecord& record, InstallRecord& pending) const;
    /// Makes the folders the new files of pending go in, and moves into the
    /// backup their old files that are still in place, so that a finish that
    /// fails part-way can still put them back. False at the first change
    /// that fails (logged); throws Poco::Exception when the moves cannot be
    /// forced onto the drive.
    bool prepareFinish(const InstallRecord& pending) const;

    const std::string productDir;
    const std::string tempDir;
    vt::util::FileOperations& files;
};

} }
