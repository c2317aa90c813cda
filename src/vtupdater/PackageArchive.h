#pragma once

#include <Poco/Zip/ZipArchive.h>

#include <string>

namespace vt { namespace updater {

/// Reading and extracting an update package (a zip archive), streamed from
/// its file; the archive is never held in memory.
class PackageArchive
{
public:
    PackageArchive() = delete;

    /// The archive's table of entries. Throws Poco::Exception when the file
    /// cannot be opened or is not a zip archive.
    static Poco::Zip::ZipArchive readEntries(const std::string& packageFile);

    /// The name of the first entry that must not be unpacked: an empty or
    /// absolute name, or one with a ".." component. Empty when all are safe.
    static std::string findUnsafeEntry(const Poco::Zip::ZipArchive& archive);

    /// The name of the first entry that the archive's central directory marks
    /// as a Unix symbolic link, or an empty text. (Extraction would write such
    /// an entry as a plain file holding the link's target.) Throws
    /// Poco::Exception when the file cannot be read or its directory is damaged.
    static std::string findLinkEntry(const std::string& packageFile);

    /// Extracts every entry below folder, keeping the directory structure and
    /// dropping incomplete files. Throws Poco::Exception when the file cannot
    /// be read or any entry could not be extracted (the rest may have been).
    static void extract(const std::string& packageFile, const std::string& folder);
};

} }
