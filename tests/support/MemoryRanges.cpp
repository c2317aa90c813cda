/*
 * Answers range requests out of a string, so that RemoteDirectory can read a package's directory
 * without a server.
 */
#include "support/MemoryRanges.h"

namespace vt { namespace test {

using vt::updater::RemoteDirectory;

MemoryRanges::MemoryRanges(std::string package): package(std::move(package)) {}

RemoteDirectory::Piece MemoryRanges::lastBytes(Poco::UInt64 count)
{
    const Poco::UInt64 size = package.size();
    // Of 100 bytes, the last 30 start at 70; asking for 200 gives all 100 from 0, without the
    // unsigned subtraction wrapping.
    const Poco::UInt64 first = size > count ? size - count : 0;
    return bytesAt(first, size - first);
}

RemoteDirectory::Piece MemoryRanges::bytesAt(Poco::UInt64 first, Poco::UInt64 count)
{
    // substr shortens a count that runs past the end, but throws std::out_of_range when first lies
    // beyond it.
    return {first, package.size(), package.substr(static_cast<std::size_t>(first), static_cast<std::size_t>(count))};
}

std::vector<RemoteDirectory::Entry> MemoryRanges::directory()
{
    return RemoteDirectory::read(*this, static_cast<Poco::Int64>(package.size()));
}

} }
