// Gives a package's directory records the Unix modes of their files.
#include "vtpackage/EntryModes.h"

#include "vtupdater/unpack/ZipRecords.h"
#include "vtutil/FileDescriptor.h"
#include "vtutil/FileUtils.h"

#include <Poco/Error.h>
#include <Poco/Exception.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vt { namespace package {

namespace {

using vt::updater::zip::le;

const std::size_t END_SIZE = 22;
const std::size_t MAX_COMMENT = 0xFFFF;
const std::size_t LOCATOR_SIZE = 20;
const std::size_t RECORD_SIZE = 46;
const unsigned char HOST_UNIX = 3;

void readAt(int file, Poco::UInt64 offset, void* buffer, std::size_t count, const std::string& path)
{
    // A short read counts as a failure, so callers never parse a partly filled buffer. The offset
    // is explicit; the file position plays no part.
    if (::pread(file, buffer, count, static_cast<off_t>(offset)) != static_cast<ssize_t>(count))
        throw Poco::ReadFileException("Cannot read the package's directory", path);
}

void writeAt(int file, Poco::UInt64 offset, const void* buffer, std::size_t count, const std::string& path)
{
    if (::pwrite(file, buffer, count, static_cast<off_t>(offset)) != static_cast<ssize_t>(count))
        throw Poco::WriteFileException("Cannot write the package's directory", path);
}

/// Where the directory starts and how many records it has.
void locate(int file, Poco::UInt64 size, const std::string& path, Poco::UInt64& offset, Poco::UInt64& count)
{
    // Only a comment of at most 65535 bytes may follow the 22-byte end record, so the last 65557
    // bytes are enough to find it.
    const std::size_t tailSize = static_cast<std::size_t>(std::min<Poco::UInt64>(size, END_SIZE + MAX_COMMENT));
    std::vector<unsigned char> tail(tailSize);
    readAt(file, size - tailSize, tail.data(), tailSize, path);
    // Searches backwards from the last place where a whole end record fits: in a tail of 100
    // bytes, i starts at 78. The test comes before the decrement, so the unsigned index also
    // reaches 0 and stops there.
    for (std::size_t i = tailSize - END_SIZE + 1; i-- > 0;)
    {
        if (le(&tail[i], 4) != vt::updater::zip::END_SIGNATURE) continue;
        offset = le(&tail[i] + 16, 4);
        count = le(&tail[i] + 10, 2);
        const Poco::UInt64 end = size - tailSize + i;
        unsigned char locator[LOCATOR_SIZE];
        // The zip64 locator, if present, stands directly before the end record. The check keeps
        // the subtraction from wrapping below zero.
        if (end >= LOCATOR_SIZE)
        {
            readAt(file, end - LOCATOR_SIZE, locator, sizeof(locator), path);
            if (le(locator, 4) == vt::updater::zip::ZIP64_LOCATOR_SIGNATURE)
            {
                unsigned char zip64End[56];
                readAt(file, le(locator + 8, 8), zip64End, sizeof(zip64End), path);
                // The zip64 record's 64-bit values replace those of the end record, whose 16-bit
                // count and 32-bit offset may be too small.
                count = le(zip64End + 32, 8);
                offset = le(zip64End + 48, 8);
            }
        }
        return;
    }
    throw Poco::DataFormatException("No end record in the package", path);
}

/// The external attributes of entry name: its file's type and permission bits.
Poco::UInt32 attributesOf(const std::string& sourceFolder, const std::string& name)
{
    // A zip entry for a folder ends in "/", which is cut off before the lookup: "bin/" is looked
    // up as "bin".
    const bool folder = !name.empty() && name.back() == '/';
    struct stat status = {};
    const std::string path = vt::util::FileUtils::join(sourceFolder, folder ? name.substr(0, name.size() - 1) : name);
    // Only the nine permission bits are kept, so set-user-ID and sticky bits are dropped. A name
    // not found below sourceFolder gets 0755 as a folder, 0644 as a file.
    const mode_t permissions = ::lstat(path.c_str(), &status) == 0 ? (status.st_mode & 0777) : (folder ? 0755 : 0644);
    // Unix modes sit in the upper 16 bits: a regular file with 0755 gives 0x81ED0000.
    return static_cast<Poco::UInt32>((folder ? S_IFDIR : S_IFREG) | permissions) << 16;
}

}

// Patches the records in place without changing their length, so the archive's offsets stay valid.
// A failure can leave some records changed; PackageBuilder therefore calls this on the ".part"
// file, before the rename.
void EntryModes::record(const std::string& packageFile, const std::string& sourceFolder)
{
    vt::util::FileDescriptor file(::open(packageFile.c_str(), O_RDWR | O_CLOEXEC));
    struct stat status = {};
    if (!file.isOpen() || ::fstat(file.get(), &status) != 0)
        throw Poco::OpenFileException(Poco::Error::getMessage(errno), packageFile);
    Poco::UInt64 offset = 0;
    Poco::UInt64 count = 0;
    locate(file.get(), static_cast<Poco::UInt64>(status.st_size), packageFile, offset, count);
    for (Poco::UInt64 i = 0; i < count; ++i)
    {
        unsigned char record[RECORD_SIZE];
        readAt(file.get(), offset, record, sizeof(record), packageFile);
        if (le(record, 4) != vt::updater::zip::DIRECTORY_ENTRY_SIGNATURE)
            throw Poco::DataFormatException("Package directory damaged", packageFile);
        const std::size_t nameLength = static_cast<std::size_t>(le(record + 28, 2));
        std::string name(nameLength, '\0');
        if (nameLength > 0) readAt(file.get(), offset + RECORD_SIZE, &name[0], nameLength, packageFile);
        // The high byte of the "made by" field tells readers how to understand the attributes;
        // without it the mode would not be taken as Unix.
        record[5] = HOST_UNIX;
        const Poco::UInt32 attributes = attributesOf(sourceFolder, name);
        // Stored low byte first: 0x81ED0000 becomes 00 00 ED 81 in bytes 38 to 41.
        for (int b = 0; b < 4; ++b) record[38 + b] = static_cast<unsigned char>(attributes >> (8 * b));
        writeAt(file.get(), offset, record, sizeof(record), packageFile);
        // Name, extra field and comment follow the fixed part. A 9-byte name with neither of the
        // others moves on by 55 bytes.
        offset += RECORD_SIZE + nameLength + le(record + 30, 2) + le(record + 32, 2);
    }
}

} }
