#pragma once

#include "vtupdater/download/RemoteDirectory.h"

#include <string>

namespace vt { namespace test {

/// Ranges of a package held in memory, as a server that keeps to them sends them.
class MemoryRanges : public vt::updater::RemoteDirectory::Ranges
{
public:
    explicit MemoryRanges(std::string package);

    vt::updater::RemoteDirectory::Piece lastBytes(Poco::UInt64 count) override;
    vt::updater::RemoteDirectory::Piece bytesAt(Poco::UInt64 first, Poco::UInt64 count) override;

    /// The package's directory, read through these ranges.
    std::vector<vt::updater::RemoteDirectory::Entry> directory();

private:
    const std::string package;
};

} }
