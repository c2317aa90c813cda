#pragma once

#include "vtupdater/descriptor/PackageEntryList.h"

#include <string>

namespace vt { namespace package {

/// The signed list of a package's entries (PackageEntryList), made from the
/// package file: each entry of its directory, in that order, with the
/// SHA-256, MD5 and CRC-32 of its unpacked bytes. No instances.
class PackageEntryDigests
{
public:
    PackageEntryDigests() = delete;

    /// Reads every entry of the package once. Throws
    /// Poco::DataFormatException for an archive the program's reader would
    /// refuse or an entry whose bytes are not what its directory says,
    /// Poco::Exception when the file cannot be read.
    static vt::updater::PackageEntryList of(const std::string& packageFile);
};

} }
