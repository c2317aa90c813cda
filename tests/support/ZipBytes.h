#pragma once

#include <Poco/Types.h>

#include <string>
#include <utility>
#include <vector>

namespace vt { namespace test {

/// The tests' zip writer: archives built byte by byte, with every field
/// under the test's control, names taken literally and no companions added,
/// for archives that the packaging tool would never make.
struct ZipEntry
{
    ZipEntry(std::string name, std::string content, bool deflate = false, Poco::Int64 declaredSize = -1):
        name(std::move(name)), content(std::move(content)), deflate(deflate), declaredSize(declaredSize)
    {
    }

    std::string name;              ///< a name ending in "/" is a folder entry
    std::string content;           ///< unpacked content
    bool deflate = false;          ///< deflated instead of stored
    std::string localName;         ///< name in the local header; empty: the same as name
    Poco::Int64 declaredSize = -1; ///< unpacked size claimed in both headers; -1: the real one
    bool inDirectory = true;       ///< false: only a local header, missing from the directory
    unsigned mode = 0100644;       ///< Unix file mode recorded in the directory
    bool sizesInExtra = false;     ///< both sizes written as 0xFFFFFFFF, for a zip64 field to give
    std::string extra;             ///< the extra field of both headers, as given
};

/// A zip64 extra field holding these values, in the order the format gives
/// them (unpacked size, packed size, header offset).
std::string zip64Field(const std::vector<Poco::UInt64>& values);

/// An entry recorded as a symbolic link to target.
ZipEntry symbolicLink(const std::string& name, const std::string& target);

/// The archive's bytes: local headers and data, the directory, the end record.
std::string zipBytes(const std::vector<ZipEntry>& entries);

/// The same archive whose end record defers to a zip64 end record claiming
/// entryCount entries and a directory of directorySize bytes.
std::string zip64Bytes(const std::vector<ZipEntry>& entries, Poco::UInt64 entryCount, Poco::UInt64 directorySize,
                       bool markedInEndRecord = true);

/// Raw deflate (no zlib header) of the content.
std::string deflateRaw(const std::string& content);

} }
