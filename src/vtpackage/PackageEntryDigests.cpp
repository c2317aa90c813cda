// The list of a package's entries with their digests, made from the package.
#include "vtpackage/PackageEntryDigests.h"

#include "vtupdater/unpack/ZipDirectory.h"
#include "vtupdater/unpack/ZipRecords.h"

#include <Poco/Checksum.h>
#include <Poco/DigestEngine.h>
#include <Poco/Exception.h>
#include <Poco/FileStream.h>
#include <Poco/InflatingStream.h>
#include <Poco/MD5Engine.h>
#include <Poco/SHA2Engine.h>
#include <Poco/Zip/PartialStream.h>

#include <zlib.h>

#include <vector>

namespace vt { namespace package {

using vt::updater::ArchiveEntry;
using vt::updater::PackageEntryList;

namespace {

// The directory walk in of() fills a list of these before the package is opened for its content,
// so digestEntry can seek straight to each local header.
struct Placed
{
    ArchiveEntry entry;
    Poco::UInt64 headerOffset = 0;
};

/// Digests the unpacked bytes of one entry, read from its local header on.
PackageEntryList::Entry digestEntry(std::istream& file, const Placed& placed)
{
    using namespace vt::updater::zip;
    const ArchiveEntry& entry = placed.entry;
    unsigned char header[LOCAL_HEADER_SIZE];
    file.seekg(static_cast<std::streamoff>(placed.headerOffset));
    file.read(reinterpret_cast<char*>(header), LOCAL_HEADER_SIZE);
    if (!file || le(header, 4) != LOCAL_HEADER_SIGNATURE) refuse("no local header", entry.name);
    // Name and extra field lengths come from the local header, because its extra field may differ
    // in length from the directory's. With the header at 1000, a name of 8 bytes and no extra
    // field, the data starts at 1000 + 30 + 8 = 1038.
    const Poco::UInt64 dataOffset = placed.headerOffset + LOCAL_HEADER_SIZE + le(header + 26, 2) + le(header + 28, 2);

    // Ends the input after packedSize bytes, so that reading cannot run on into the next entry.
    Poco::Zip::PartialInputStream packed(file, static_cast<std::streamoff>(dataOffset),
                                         static_cast<std::streamoff>(dataOffset + entry.packedSize));
    // Negative window bits select raw deflate data, which is what zip holds: no zlib header or
    // trailer.
    Poco::InflatingInputStream inflated(packed, -MAX_WBITS);
    std::istream& data = entry.method == METHOD_DEFLATED ? static_cast<std::istream&>(inflated) : packed;

    Poco::SHA2Engine sha256(Poco::SHA2Engine::SHA_256);
    Poco::MD5Engine md5;
    Poco::Checksum crc(Poco::Checksum::TYPE_CRC32);
    Poco::UInt64 size = 0;
    std::vector<char> buffer(64 * 1024);
    while (data)
    {
        data.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const auto count = static_cast<std::size_t>(data.gcount());
        if (count == 0) break;
        sha256.update(buffer.data(), count);
        md5.update(buffer.data(), count);
        crc.update(buffer.data(), static_cast<unsigned>(count));
        size += count;
        // Stops at the first buffer that passes the declared size, so an entry declared as 10
        // bytes that unpacks to gigabytes costs one read.
        if (size > entry.size) break;
    }
    // Only bad() is tested, because a short last read sets the end and fail bits on sound data
    // too.
    if (data.bad() || size != entry.size || crc.checksum() != entry.crc)
        refuse("entry content differs from its declaration", entry.name);

    PackageEntryList::Entry listed;
    listed.sha256 = Poco::DigestEngine::digestToHex(sha256.digest());
    listed.md5 = Poco::DigestEngine::digestToHex(md5.digest());
    listed.crc32 = entry.crc;
    listed.size = entry.size;
    listed.name = entry.name;
    return listed;
}

}

PackageEntryList PackageEntryDigests::of(const std::string& packageFile)
{
    std::vector<Placed> placed;
    vt::updater::ZipDirectory::walkDirectory(packageFile,
                                             [&placed](const ArchiveEntry& entry, Poco::UInt64 headerOffset, Poco::UInt16) {
                                                 placed.push_back({entry, headerOffset});
                                             });
    Poco::FileInputStream file(packageFile, std::ios::in | std::ios::binary);
    std::vector<PackageEntryList::Entry> entries;
    entries.reserve(placed.size());
    for (const auto& one : placed)
    {
        // Reading the entry before may have left the fail bit set, and seekg does nothing on a
        // failed stream.
        file.clear();
        entries.push_back(digestEntry(file, one));
    }
    return PackageEntryList(std::move(entries));
}

} }
