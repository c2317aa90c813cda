#pragma once

#include "vtupdater/install/FileDigest.h"
#include "vtupdater/install/InstalledFiles.h"

#include <Poco/Types.h>

#include <deque>
#include <ostream>
#include <string>
#include <vector>

namespace vt { namespace updater {

/// What an installation in progress is about to change, kept on the drive
/// while its files move, so that a run that died part-way can be finished or
/// undone by the next one. Paths are relative (to the target directory, to
/// the package's folder) so that the drive may be mounted elsewhere next time.
struct InstallRecord
{
    struct File
    {
        std::string name;  ///< path below the target directory (the product directory for the list)
        FileDigest md5;    ///< digest of the new file (of the old one for a file removed)
        bool replaces;     ///< an old file stood there: in the backup once moved aside, else still in place
        Poco::UInt64 size = 0;
        Poco::UInt32 crc32 = 0;
        /// A file the new version no longer holds: moved into the backup
        /// like a replaced one (replaces is set), and nothing moves in.
        bool removes = false;
        /// The package's list of installed files (InstalledFiles), which
        /// lives below the product directory and moves in just before the check file.
        bool listOfFiles = false;
    };

    std::string packageName;
    std::string packageMd5;  ///< names the package's folder in the temporary folder
    std::string targetDir;   ///< relative to the product directory; may be empty
    /// For an installation of the changed files only: the MD5 of the
    /// partial package they came from (PackageFolder::partsFile), which is
    /// what settling unpacks again; empty for a whole package.
    std::string partsMd5;
    /// In the order they move in: the files removed first, the list of
    /// installed files next to last, the check file last. A deque: a package
    /// of many files never needs its list twice in memory while it grows.
    std::deque<File> files;
    /// The new version's files that stay as they are on the drive (an
    /// installation of the changed files only): nothing moves for them, and
    /// the new list of installed files holds them with the files above.
    std::deque<InstalledFiles::File> unchanged;

    /// Writes the record as text, one field per line, without holding it all in memory.
    void write(std::ostream& out) const;
    /// Reads a record written by write. Throws Poco::DataFormatException when
    /// the text is not such a record (nothing may follow its last line) or
    /// names a path that leaves its folder.
    static InstallRecord fromText(const std::string& text);
};

} }
