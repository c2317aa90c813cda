#pragma once

#include "vtupdater/install/FileDigest.h"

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
        std::string name;  ///< path below the target directory
        FileDigest md5;    ///< digest of the new file
        bool replaces;     ///< an old file stood there: in the backup once moved aside, else still in place
    };

    std::string packageName;
    std::string packageMd5;  ///< names the package's folder in the temporary folder
    std::string targetDir;   ///< relative to the product directory; may be empty
    /// In the order they move in; the check file is last. A deque: a package
    /// of many files never needs its list twice in memory while it grows.
    std::deque<File> files;

    /// Writes the record as text, one field per line, without holding it all in memory.
    void write(std::ostream& out) const;
    /// Reads a record written by write. Throws Poco::DataFormatException when
    /// the text is not such a record (nothing may follow its last line) or
    /// names a path that leaves its folder.
    static InstallRecord fromText(const std::string& text);
};

} }
