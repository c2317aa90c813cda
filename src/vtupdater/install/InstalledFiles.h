#pragma once

#include "vtupdater/install/FileDigest.h"

#include <Poco/Types.h>

#include <deque>
#include <optional>
#include <ostream>
#include <string>

namespace vt { namespace updater {

struct InstallRecord;

/// What one package installed on the drive: each file below its target
/// folder with its size, CRC-32 and MD5, as the package gave it. Kept in
/// ".lib/installed/<package name>.files" and replaced as one of the
/// installation's own files, so that it always describes the files the
/// package put there; a later installation compares it with the new version
/// to find the files that version drops.
struct InstalledFiles
{
    struct File
    {
        std::string name;  ///< path below the target folder
        Poco::UInt64 size = 0;
        Poco::UInt32 crc32 = 0;
        FileDigest md5;
    };

    std::string packageName;
    std::string targetDir;  ///< relative to the product directory; may be empty
    /// In byte order of their names.
    std::deque<File> files;

    /// The list of the files record installs (its added and replaced files)
    /// and of those it leaves as they are, in byte order of their names.
    static InstalledFiles of(const InstallRecord& record);

    /// The list's place, relative to the product directory, for that package name.
    static std::string relativePath(const std::string& packageName);

    /// The list as text, one file a line, ending with the digest of the text before it.
    void write(std::ostream& out) const;
    std::string text() const;
    /// Reads a list written by write. Throws Poco::DataFormatException when
    /// the text is not such a list, is torn, or names a path that leaves its folder.
    static InstalledFiles fromText(const std::string& text);
    /// The list kept at path for packageName; none when it is missing, not a
    /// plain file, damaged (logged) or of another package.
    static std::optional<InstalledFiles> read(const std::string& path, const std::string& packageName);

    /// The file of that name, or null.
    const File* find(const std::string& name) const;
    /// The files of this list that newer does not hold (by name), in order.
    std::deque<File> notIn(const InstalledFiles& newer) const;
};

} }
