#pragma once

#include <Poco/Types.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace Poco { class Exception; }

namespace vt { namespace util {

/// Every change the installation makes to the drive, one call per change, so
/// that the order of changes and the points where they are forced onto the
/// drive are explicit. Each change is a virtual call, so that a derived layer
/// sees every one in order. Links are never followed on the last component
/// of a path.
class FileOperations
{
public:
    virtual ~FileOperations();

    /// From now on folders are made only below this folder, and only while it
    /// is still the folder it is now (same device and inode): a drive that is
    /// pulled out, unmounted or deleted never gets its folders made again on
    /// the computer's own disk. The folder and its parents are never made.
    /// Throws Poco::FileNotFoundException when the folder does not exist.
    void confineTo(const std::string& folder);

    /// Creates the folder and any missing parents (below the confining
    /// folder, when there is one). What is missing is made under a
    /// temporary name beside the first missing folder, flushed onto the
    /// drive and only then renamed into place: on a FAT stick a cut can keep
    /// a new folder's name but not its content, and the driver turns the
    /// stick read-only at the first look at such a folder, even after a
    /// repair. The rename is flushed too, before anything goes in. A folder
    /// found under its own name thus always has its content on the drive,
    /// and a temporary name, never used again (isUnfinishedFolder),
    /// holds nothing of ours. Throws Poco::CreateFileException when a file
    /// stands in the way, Poco::FileNotFoundException when the path is not
    /// below the confining folder or that folder is gone, Poco::Exception for
    /// other failures.
    virtual void makeFolders(const std::string& path);
    /// makeFolders for a folder that files are about to be moved into. A
    /// rename that a cut split can leave a folder under its own name and
    /// under the temporary one, sharing one space; a repair of the stick
    /// then empties one of the two, maybe the real one. So a folder on the
    /// way (below the confining folder) that stands beside a temporary name
    /// of its own and is still empty is put aside and made anew first.
    /// Throws as makeFolders.
    virtual void makeFoldersOfTheirOwn(const std::string& path);
    /// makeFolders for root and each folder below it (relative paths), with
    /// one flush for all when root is new: the whole tree is made under
    /// root's temporary name. Throws as makeFolders.
    virtual void makeFolderTree(const std::string& root, const std::vector<std::string>& below);
    /// Creates or truncates the file and lets fill write its content. Throws
    /// Poco::Exception when it cannot be written: a failed write, also one of
    /// fill's, throws Poco::WriteFileException with the system's reason at
    /// once (fill's own exceptions pass).
    virtual void writeFile(const std::string& path, const std::function<void(std::ostream&)>& fill);
    /// Copies a file (a symbolic link is copied as the link) with its
    /// permission bits. Throws Poco::Exception.
    virtual void copyFile(const std::string& source, const std::string& destination);
    /// link(2): gives source a second name. False, with nothing made, when
    /// the file system keeps no links (FAT, exFAT) or refuses this one.
    /// Throws Poco::FileReadOnlyException on a read-only drive.
    virtual bool linkIfSupported(const std::string& source, const std::string& destination);
    /// rename(2): destination, when present, is replaced in one step. Throws
    /// Poco::FileException (with the system's reason) on failure.
    virtual void rename(const std::string& source, const std::string& destination);
    /// Removes a file or link, or an empty folder; a missing path is fine.
    /// Throws Poco::Exception on failure.
    virtual void remove(const std::string& path);
    /// Removes a folder with everything in it, never following links; a
    /// missing path is fine. Unfinished folders in it go as
    /// clearHalfMadeFolders removes them; a folder that still holds one
    /// (on FAT, or one holding a file) cannot go: it is renamed to an
    /// unfinished name itself and left, with that alone in it. Throws
    /// Poco::Exception on failure.
    virtual void deleteIfExists(const std::string& path);
    /// Removes files, links and empty folders (missing ones are fine, a
    /// folder that is not empty stays, and one beside a half-made twin of its
    /// name is put aside instead, keeping the space the twin may name) so
    /// that a power cut never leaves a name pointing at space already given
    /// back: on a FAT or exFAT stick the name and the space are two writes in
    /// no fixed order, and removing such a name again later corrupts the
    /// drive. Each is held open while its name goes, the removals are forced
    /// onto the drive, and only then is the space given back. Throws
    /// Poco::Exception; what was removed before stays removed.
    virtual void removeKeepingSpaceUntilFlushed(const std::vector<std::string>& paths);
    /// Cuts the file (never through a link) to its first length bytes and
    /// forces it onto the drive. Throws Poco::Exception.
    virtual void truncate(const std::string& path, Poco::UInt64 length);
    /// Forces the file or folder's own entry to the drive (fsync). Throws Poco::Exception.
    virtual void sync(const std::string& path);
    /// Returns once everything written so far to the file system that holds
    /// path is on the drive: written out (syncfs) and flushed from the
    /// drive's cache. On FAT and exFAT syncfs alone sends no flush, so a
    /// pulled stick could still lose or reorder those writes; the fsync that
    /// follows does. Throws Poco::Exception.
    virtual void syncDrive(const std::string& path);

    /// Removes the folders in folder that a cut left half made (temporary
    /// names; only those of name's twins when name is given), each with the
    /// empty folders below it, and flushes once when any went. On exFAT a
    /// cut can keep such a folder's name while the allocation bitmap counts
    /// its space as free: the next file gets that space, and a repair then
    /// empties the file. So they go before anything is written. Not on FAT,
    /// where looking into one turns the stick read-only; and never a file:
    /// none of ours is ever in such a folder, so one found there is stale
    /// content and is left with what holds it. Throws
    /// Poco::FileReadOnlyException on a read-only drive; other failures
    /// leave the folder as it is.
    virtual void clearHalfMadeFolders(const std::string& folder, const std::string& name = std::string());

    /// True when name (of an entry in a folder) is the temporary name of a
    /// folder that makeFolders began: it may have no content on the drive,
    /// so it is never opened except by clearHalfMadeFolders, nor used.
    static bool isUnfinishedFolder(const std::string& name);
    /// True when a half-made folder of folder's own name stands beside it: a
    /// split rename may have left the two sharing one space.
    static bool hasUnfinishedTwin(const std::string& folder);
    /// path with a new temporary name of that kind in place of its last
    /// part: where a folder holding only unfinished folders is put aside.
    static std::string unfinishedName(const std::string& path);

    /// True when e says the drive is read-only (the driver turns a damaged
    /// FAT stick read-only): nothing more can be changed on it this run.
    static bool isReadOnlyDrive(const Poco::Exception& e);
    /// Throws e again as Poco::FileReadOnlyException, so that callers learn
    /// a read-only drive as such.
    [[noreturn]] static void rethrowAsReadOnly(const Poco::Exception& e);

private:
    /// Makes the first missing folder on the way to path, with the folders
    /// below it given, under a temporary name; flushes; renames it into place.
    void makeMissing(const std::string& path, const std::vector<std::string>& below);
    /// Throws unless path lies below the confining folder and that folder is still the same.
    void requireConfinement(const std::string& path) const;
    /// clearHalfMadeFolders, with the folder-making lock already held.
    void clearHalfMadeFoldersLocked(const std::string& folder, const std::string& name);

    std::string confiningFolder;
    Poco::UInt64 confiningDevice = 0;
    Poco::UInt64 confiningInode = 0;
};

} }
