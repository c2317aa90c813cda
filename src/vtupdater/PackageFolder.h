#pragma once

#include "vtutil/storage/FileOperations.h"
#include "vtutil/ProductPaths.h"

#include <set>
#include <string>

namespace vt { namespace updater {

/// Where an update keeps one package while it works on it, and the one place
/// that knows that layout:
///
///     <temporary folder>/<digest>/<package name>             the package file
///     <temporary folder>/<digest>/<package name>.validator   what identifies its first bytes' reply
///     <temporary folder>/<digest>/<package name>.kept        how much of it is on the drive, by which mount
///     <temporary folder>/<digest>/<package name>.files       the new list of the package's files (InstalledFiles)
///     <temporary folder>/<digest>/<package name>.files.old   the list it replaces, moved aside
///     <temporary folder>/<digest>/unpack/                    the new files
///     <temporary folder>/<digest>/backup/<target folder>/    the files they replace
///     <temporary folder>/<digest>/unpack-again/              the package unpacked once more after a cut
///     <temporary folder>/<digest>/moved-aside, rolling-back  marks of the installation's progress
///     <temporary folder>/<digest>/installed                  mark that the new files are in, only the scratch left
///     <temporary folder>/<digest>.install                    the install record
///     <temporary folder>/after-cut/                          names a cut may have left sharing space
///
/// Every removal checks that its path stays inside the temporary folder.
class PackageFolder
{
public:
    static const char* const RECORD_SUFFIX;
    static const char* const MOVED_ASIDE_MARK;
    static const char* const ROLLING_BACK_MARK;
    static const char* const INSTALLED_MARK;
    static const char* const AFTER_CUT_FOLDER;

    /// The folder of the package with that digest and file name in the
    /// temporary folder of paths. Touches nothing.
    PackageFolder(const vt::util::ProductPaths& paths, const std::string& packageMd5, const std::string& packageName);

    const std::string& path() const;
    const std::string& tempDir() const;
    const std::string& productDir() const;
    std::string packageFile() const;
    std::string validatorFile() const;
    /// The partial package: the changed files of the package only, fetched by ranges.
    std::string partsFile() const;
    std::string keptRecordFile() const;
    /// Where the new list of installed files waits to move in, and where the old one is moved aside.
    std::string newListFile() const;
    std::string oldListFile() const;
    std::string unpackFolder() const;
    std::string unpackedFile(const std::string& name) const;
    std::string backupFolder() const;
    /// The backup's copy of the files of targetDir.
    std::string backupFolder(const std::string& targetDir) const;
    std::string backupFile(const std::string& targetDir, const std::string& name) const;
    std::string unpackAgainFolder() const;
    std::string recordFile() const;
    std::string mark(const char* name) const;

    /// Throws Poco::IllegalStateException when path, links resolved, is not
    /// inside the temporary folder.
    void requireInTemp(const std::string& path) const;

    /// Removes a link found in place of any name of the layout above (the
    /// link alone, never what it leads to), with a warning: the next steps
    /// make real ones. Throws Poco::Exception when it stays.
    void removePlantedLinks(vt::util::FileOperations& files) const;
    /// Removes the link at path, if one is there, with the same warning.
    /// Throws Poco::Exception when it stays.
    static void removePlantedLink(const std::string& path, vt::util::FileOperations& files);
    /// Removes the unpack folder, logging a failure.
    void removeUnpackFolder(vt::util::FileOperations& files) const;
    /// Removes what an installation that did not happen left (the record, the
    /// unpack and backup folders, the lists of installed files), keeping the package file; logs a failure.
    void removeScratch(vt::util::FileOperations& files) const;
    /// Removes the package file, its validator and its kept record, then the
    /// folder when empty.
    /// Throws Poco::Exception.
    void removePackageFile(vt::util::FileOperations& files) const;
    /// Removes the folder when it holds nothing. Never throws.
    void removeIfEmpty(vt::util::FileOperations& files) const;
    /// Removes at (this folder or one in it) and the folders in it that hold
    /// no file. Throws Poco::Exception.
    void removeEmptyFolders(const std::string& at, vt::util::FileOperations& files) const;
    /// Removes what a finished installation left when a cut had already
    /// removed its record: its marks and empty folders only. Throws Poco::Exception.
    void clearFinished(vt::util::FileOperations& files) const;

    /// Removes the folder of a package that is no longer wanted, when no
    /// install record names it: the files directly in it (package files and
    /// what lies beside them, which the start of the run left whole on the
    /// drive), then its empty folders, with the space of each kept until its
    /// name is gone from the drive. A file deeper down, in a folder a cut may
    /// have filled, is not known to be ours alone: it stays, and so does the
    /// folder that holds it. Throws Poco::Exception.
    void removeUnwanted(vt::util::FileOperations& files) const;
    /// Removes, at the end of a run, the package folders in the temporary
    /// folder of paths whose digest is not among listed (lower case), as
    /// removeUnwanted does. Throws Poco::FileReadOnlyException on a
    /// read-only drive; logs other failures.
    static void removeUnlisted(const vt::util::ProductPaths& paths, vt::util::FileOperations& files,
                               const std::set<std::string>& listed);

    /// Removes, at the start of a run, the half-made folders that a cut left
    /// in the temporary folder and in each package folder in it (as
    /// FileOperations::clearHalfMadeFolders). Throws
    /// Poco::FileReadOnlyException on a read-only drive; logs other failures.
    static void clearHalfMadeFolders(const vt::util::ProductPaths& paths, vt::util::FileOperations& files);

private:
    const std::string productPath;
    const std::string temp;
    const std::string folder;
    const std::string packageName;
    const std::string packageMd5;
};

} }
