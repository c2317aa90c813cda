#include "vtupdater/PackageArchive.h"

#include "vtutil/PathRules.h"

#include <Poco/Delegate.h>
#include <Poco/FileStream.h>
#include <Poco/Path.h>
#include <Poco/Zip/Decompress.h>
#include <Poco/Zip/ZipException.h>

#include <sys/stat.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace vt { namespace updater {

namespace {

// Layout of the zip format's directory records (little-endian fields).
const Poco::UInt32 END_OF_DIRECTORY_SIGNATURE = 0x06054b50;
const Poco::UInt32 ZIP64_END_OF_DIRECTORY_SIGNATURE = 0x06064b50;
const Poco::UInt32 ZIP64_LOCATOR_SIGNATURE = 0x07064b50;
const Poco::UInt32 DIRECTORY_ENTRY_SIGNATURE = 0x02014b50;
const int END_OF_DIRECTORY_SIZE = 22;
const int ZIP64_LOCATOR_SIZE = 20;
const int MAX_ARCHIVE_COMMENT = 0xFFFF;
const int DIRECTORY_ENTRY_SIZE = 46;
const int HOST_UNIX = 3;

Poco::UInt64 littleEndian(const unsigned char* bytes, int count)
{
    Poco::UInt64 value = 0;
    for (int i = count - 1; i >= 0; --i) value = (value << 8) | bytes[i];
    return value;
}

void readAt(std::istream& in, Poco::UInt64 offset, unsigned char* buffer, std::size_t count)
{
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(reinterpret_cast<char*>(buffer), static_cast<std::streamsize>(count));
    if (static_cast<std::size_t>(in.gcount()) != count) throw Poco::Zip::ZipException("Truncated zip directory");
}

struct DirectoryLocation
{
    Poco::UInt64 offset;
    Poco::UInt64 entries;
};

/// Finds the central directory through the end record (and its zip64 form).
DirectoryLocation locateDirectory(std::istream& in)
{
    in.seekg(0, std::ios::end);
    const Poco::UInt64 size = static_cast<Poco::UInt64>(in.tellg());
    const Poco::UInt64 tailSize = std::min<Poco::UInt64>(size, END_OF_DIRECTORY_SIZE + MAX_ARCHIVE_COMMENT);
    std::vector<unsigned char> tail(tailSize);
    readAt(in, size - tailSize, tail.data(), tail.size());

    for (Poco::UInt64 i = tailSize; i-- > 0;)
    {
        if (i + END_OF_DIRECTORY_SIZE > tailSize || littleEndian(&tail[i], 4) != END_OF_DIRECTORY_SIGNATURE) continue;
        const unsigned char* record = &tail[i];
        DirectoryLocation location{littleEndian(record + 16, 4), littleEndian(record + 10, 2)};
        if (location.offset != 0xFFFFFFFF && location.entries != 0xFFFF) return location;

        // The largest 32-bit values say that the zip64 records hold the real ones.
        const Poco::UInt64 recordOffset = size - tailSize + i;
        unsigned char locator[ZIP64_LOCATOR_SIZE];
        if (recordOffset >= ZIP64_LOCATOR_SIZE)
        {
            readAt(in, recordOffset - ZIP64_LOCATOR_SIZE, locator, sizeof(locator));
            if (littleEndian(locator, 4) == ZIP64_LOCATOR_SIGNATURE)
            {
                unsigned char zip64[56];
                readAt(in, littleEndian(locator + 8, 8), zip64, sizeof(zip64));
                if (littleEndian(zip64, 4) != ZIP64_END_OF_DIRECTORY_SIGNATURE) break;
                return DirectoryLocation{littleEndian(zip64 + 48, 8), littleEndian(zip64 + 32, 8)};
            }
        }
        if (location.offset != 0xFFFFFFFF) return location;  // exactly 65535 entries, no zip64
        break;
    }
    throw Poco::Zip::ZipException("No zip directory found");
}

bool isSafeName(const std::string& name)
{
    return !name.empty() && vt::util::PathRules::isContainedRelativePath(name);
}

/// Decompress reports a failed entry through its EError event and goes on with
/// the next one; this keeps the first report so that the whole unpack fails.
class ExtractionErrors
{
public:
    void onError(const void*, std::pair<const Poco::Zip::ZipLocalFileHeader, const std::string>& error)
    {
        if (first.empty()) first = error.first.getFileName() + ": " + error.second;
    }

    std::string first;
};

}

Poco::Zip::ZipArchive PackageArchive::readEntries(const std::string& packageFile)
{
    Poco::FileInputStream in(packageFile, std::ios::binary);
    return Poco::Zip::ZipArchive(in);
}

std::string PackageArchive::findUnsafeEntry(const Poco::Zip::ZipArchive& archive)
{
    for (auto it = archive.headerBegin(); it != archive.headerEnd(); ++it)
    {
        if (!isSafeName(it->first)) return it->first;
    }
    for (auto it = archive.fileInfoBegin(); it != archive.fileInfoEnd(); ++it)
    {
        if (!isSafeName(it->first)) return it->first;
    }
    return "";
}

std::string PackageArchive::findLinkEntry(const std::string& packageFile)
{
    Poco::FileInputStream in(packageFile, std::ios::binary);
    const DirectoryLocation directory = locateDirectory(in);
    Poco::UInt64 offset = directory.offset;
    for (Poco::UInt64 n = 0; n < directory.entries; ++n)
    {
        unsigned char entry[DIRECTORY_ENTRY_SIZE];
        readAt(in, offset, entry, sizeof(entry));
        if (littleEndian(entry, 4) != DIRECTORY_ENTRY_SIGNATURE) throw Poco::Zip::ZipException("Damaged zip directory");
        const int host = entry[5];
        const auto nameLength = littleEndian(entry + 28, 2);
        const auto extraLength = littleEndian(entry + 30, 2);
        const auto commentLength = littleEndian(entry + 32, 2);
        // Unix archivers keep the file mode in the upper half of the external attributes.
        const auto mode = littleEndian(entry + 38, 4) >> 16;
        if (host == HOST_UNIX && (mode & S_IFMT) == S_IFLNK)
        {
            std::string name(nameLength, '\0');
            readAt(in, offset + DIRECTORY_ENTRY_SIZE, reinterpret_cast<unsigned char*>(&name[0]), name.size());
            return name.empty() ? std::string("(unnamed)") : name;
        }
        offset += DIRECTORY_ENTRY_SIZE + nameLength + extraLength + commentLength;
    }
    return "";
}

void PackageArchive::extract(const std::string& packageFile, const std::string& folder)
{
    Poco::FileInputStream in(packageFile, std::ios::binary);
    ExtractionErrors errors;  // outlives decompress and with it the subscription
    Poco::Zip::Decompress decompress(in, Poco::Path::forDirectory(folder), false, false);
    decompress.EError += Poco::delegate(&errors, &ExtractionErrors::onError);
    decompress.decompressAllFiles();
    if (!errors.first.empty()) throw Poco::Zip::ZipException("Entry not extracted", errors.first);
}

} }
