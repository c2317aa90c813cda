#pragma once

#include <string>
#include <vector>

namespace vt { namespace package {

/// Turns a folder of product files into an update package: a zip archive that
/// holds every file and folder below the folder, with a ".MD5" companion entry
/// (32 lower-case hexadecimal digits) beside every file, and the descriptor
/// line that announces it.
class PackageBuilder
{
public:
    /// What the descriptor line says besides the archive itself.
    struct Options
    {
        /// A file inside the folder, relative to it; its digest tells whether the package is installed.
        std::string checkFile;
        /// Where the package installs, relative to the product directory; empty for the product directory.
        std::string targetDir;
        /// The descriptor's free seventh field.
        std::string note;
        bool critical = false;
    };

    PackageBuilder() = delete;

    /// Writes the package to outputFile and returns its descriptor line
    /// "name:packageMd5:checkFile:checkMd5:targetDir:size:note:critical"
    /// (no line end; critical is "true" or "false").
    /// Throws Poco::InvalidArgumentException when the folder holds a symbolic
    /// link, a special file or a name ending in ".MD5"; a name that the
    /// program's package reader refuses or that some drive cannot hold (see
    /// PathRules::whyDrivesRefuse), or two names, companions included, that
    /// differ only in case; when the package's own name is one that some
    /// drive cannot hold; when the check file is not a regular file inside
    /// the folder, when a field would break the descriptor line (":", a line
    /// break, blanks at its ends, a path that is absolute or has ".."), when
    /// the output lies inside the folder. Throws Poco::Exception for I/O failures. No partial
    /// output file is left behind.
    static std::string build(const std::string& sourceFolder, const std::string& outputFile, const Options& options);

    /// The files below sourceFolder (relative to it) of 4 GiB or more, which
    /// a FAT32 drive cannot hold; links are not followed. Throws
    /// Poco::Exception when the folder cannot be read.
    static std::vector<std::string> filesFat32CannotHold(const std::string& sourceFolder);
};

} }
