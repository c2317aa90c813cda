#pragma once

#include "vtupdater/download/RemoteDirectory.h"

#include <ostream>
#include <vector>

namespace vt { namespace updater {

/// A small zip made of some entries of a package on the server: their local
/// entries (header, data and data descriptor) copied as the server holds
/// them, in the package's order, then a directory of its own that gives the
/// same figures as the package's with the offsets of this file. The one pass
/// checks it as it checks a whole package: each local header against this
/// directory, each entry's CRC-32 and each file against its companion.
class PartialPackage
{
public:
    /// Of entries, in the order of their local headers, each with its span
    /// (RemoteDirectory::Entry::endOffset). Throws Poco::DataFormatException
    /// when they overlap, are not in order, or need zip64 records here
    /// (such a package is fetched whole).
    explicit PartialPackage(std::vector<RemoteDirectory::Entry> entries);

    /// The ranges of the package to fetch, in order, adjacent entries
    /// merged into one; their bytes, one after the other, are the local
    /// entries of this file.
    const std::vector<RemoteDirectory::Span>& ranges() const;
    /// The bytes of the ranges together.
    Poco::UInt64 entryBytes() const;
    /// Writes the directory and the end record that follow the entries.
    void writeDirectory(std::ostream& out) const;

private:
    std::vector<RemoteDirectory::Entry> entries;
    std::vector<RemoteDirectory::Span> spans;
    Poco::UInt64 bytes = 0;
};

} }
