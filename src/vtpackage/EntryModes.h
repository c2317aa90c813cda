#pragma once

#include <string>

namespace vt { namespace package {

/// The Unix modes of a package's entries. The zip library marks every entry
/// as made on FAT, with no mode, so a program or a game's executable would
/// arrive on a drive that keeps modes without its execute bit. No instances.
class EntryModes
{
public:
    EntryModes() = delete;

    /// Marks each central directory record of the package (a zip archive
    /// this tool just wrote) as made on Unix, with the permission bits of
    /// its file or folder below sourceFolder; an entry with no file there
    /// (a digest companion) is a plain file readable by all. Throws
    /// Poco::Exception when the package cannot be read or written.
    static void record(const std::string& packageFile, const std::string& sourceFolder);
};

} }
