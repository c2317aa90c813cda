#pragma once

#include "vtupdater/unpack/ZipDirectory.h"

#include <Poco/Types.h>

#include <string>
#include <vector>

namespace vt { namespace updater {

/// A package's directory read from the server with range requests, without
/// fetching the package: its tail (the end record, and the zip64 locator and
/// end record when there), then, when the tail does not hold it all, the rest
/// of the directory in one more request. The directory is checked as a kept
/// package's is (ZipDirectory).
class RemoteDirectory
{
public:
    /// One entry of the directory.
    struct Entry : ArchiveEntry
    {
        Poco::UInt64 headerOffset = 0;   ///< where its local header starts in the package
        /// Where its bytes end: at the next local header, or at the directory
        /// for the last one. The range to ask for to have the entry alone.
        Poco::UInt64 endOffset = 0;
        Poco::UInt16 flags = 0;          ///< as the directory gives them, which the local header must repeat
    };

    /// A range of the package's bytes.
    struct Span
    {
        Poco::UInt64 first = 0;
        Poco::UInt64 count = 0;
    };

    /// Bytes of the package that the server sent for a range.
    struct Piece
    {
        Poco::UInt64 first = 0;   ///< offset of the first byte sent
        Poco::UInt64 total = 0;   ///< the package's whole length, as the server gives it
        std::string bytes;
    };

    /// Asks the server for ranges of one package.
    class Ranges
    {
    public:
        virtual ~Ranges() = default;
        /// The last count bytes (all of them when the package is shorter).
        /// Throws Poco::Exception saying why they cannot be had.
        virtual Piece lastBytes(Poco::UInt64 count) = 0;
        /// count bytes from first. Throws Poco::Exception saying why they cannot be had.
        virtual Piece bytesAt(Poco::UInt64 first, Poco::UInt64 count) = 0;
    };

    /// Bytes asked for first: the longest end record with its comment, the
    /// zip64 records, and room for the directory of a hundred files or so;
    /// little enough not to hold the check at start on a slow link.
    static constexpr Poco::UInt64 TAIL_BYTES = 80 * 1024;
    /// The largest directory read, whatever the package's size: some
    /// hundred thousand files.
    static constexpr Poco::UInt64 MAX_DIRECTORY_BYTES = 16 * 1024 * 1024;

    RemoteDirectory() = delete;

    /// The entries of the directory of the package whose size the descriptor
    /// gives as declaredSize (0 or less: not given), through ranges, in the
    /// directory's order. A directory larger than MAX_DIRECTORY_BYTES or
    /// than the package is not read. Throws Poco::DataFormatException for a
    /// directory that does not parse, does not fit the package or a piece
    /// that is not the range asked for, Poco::Exception from ranges.
    static std::vector<Entry> read(Ranges& ranges, Poco::Int64 declaredSize);
};

} }
