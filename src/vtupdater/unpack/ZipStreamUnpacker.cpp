// Unpacks a zip archive from its bytes in the order they arrive.
#include "vtupdater/unpack/ZipStreamUnpacker.h"

#include "vtupdater/unpack/ZipDirectory.h"
#include "vtupdater/unpack/ZipRecords.h"
#include "vtutil/Constants.h"
#include "vtutil/FileUtils.h"

#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/Path.h>
#include <Poco/String.h>

#include <zlib.h>

#include <algorithm>

namespace vt { namespace updater {

using namespace zip;
using vt::util::FileUtils;

namespace {

const std::size_t INFLATE_BUFFER = 256 * 1024;
/// A companion holds 32 digits and some white space; anything longer is no digest.
const std::size_t MAX_COMPANION = 4096;

/// A fault already worded as the warning to log.
class UnpackProblem : public Poco::Exception
{
public:
    explicit UnpackProblem(const std::string& message): Poco::Exception(message) {}
};

/// A file whose digest is not the one its companion gives.
class DigestMismatch : public UnpackProblem
{
public:
    DigestMismatch(const std::string& expected, const std::string& calculated):
        UnpackProblem(Poco::format("expectedMD5 =  %s : calcuatedMD5 =  %s", expected, calculated))
    {
    }
};

/// An entry that something on the drive keeps out.
class EntryKeptOut : public UnpackProblem
{
public:
    explicit EntryKeptOut(const std::string& warning): UnpackProblem(warning) {}
};

/// A stored entry whose size only the directory knows.
class StoredSizeMissing : public Poco::Exception
{
public:
    StoredSizeMissing(): Poco::Exception("stored entry of unknown size") {}
};

void appendNumber(std::string& bytes, Poco::UInt64 value)
{
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

}

struct ZipStreamUnpacker::LocalEntry
{
    std::string name;
    std::string extra;
    Poco::UInt64 headerOffset = 0;
    Poco::UInt16 flags = 0;
    Poco::UInt16 method = 0;
    Poco::UInt32 crc = 0;
    Poco::UInt64 packedSize = 0;
    Poco::UInt64 size = 0;
    /// False when the sizes and CRC follow the data (a data descriptor).
    bool sizesKnown = true;

    /// What the data turned out to be.
    Poco::UInt64 packedRead = 0;
    Poco::UInt64 written = 0;
    uLong crcWritten = ::crc32(0L, Z_NULL, 0);

    bool isFolder() const { return !name.empty() && name.back() == '/'; }
};

/// Where an entry's content goes: counted, checked against the declared
/// size, CRC-32 and (for files) MD5 computed, then written or kept.
class ZipStreamUnpacker::EntryOutput
{
public:
    EntryOutput(ZipStreamUnpacker& owner, LocalEntry& entry, std::ostream* file, std::string* text):
        owner(owner), entry(entry), file(file), text(text)
    {
    }

    void write(const char* data, std::size_t count)
    {
        if (entry.sizesKnown && count > entry.size - entry.written) refuse("entry unpacks to more than it declares", entry.name);
        // An entry of unknown size is held to the free space as it grows.
        if (!entry.sizesKnown) owner.reserve(count);
        entry.written += count;
        entry.crcWritten = ::crc32(entry.crcWritten, reinterpret_cast<const Bytef*>(data), static_cast<uInt>(count));
        if (owner.entryDigest) owner.entryDigest->update(data, count);
        if (file)
        {
            owner.fileDigest.update(data, count);
            file->write(data, static_cast<std::streamsize>(count));
            if (!*file) throw Poco::WriteFileException("Cannot write the unpacked entry", entry.name);
        }
        else if (text->size() < MAX_COMPANION)
        {
            text->append(data, std::min(count, MAX_COMPANION - text->size()));
        }
    }

private:
    ZipStreamUnpacker& owner;
    LocalEntry& entry;
    std::ostream* file;
    std::string* text;
};

ZipStreamUnpacker::ZipStreamUnpacker(const std::string& packageFile, const std::string& unpackFolder,
                               vt::util::FileOperations& files):
    packageFile(packageFile),
    unpackFolder(unpackFolder),
    files(files),
    room(unpackFolder, packageFile),
    // Left uninitialised: inflate writes what is read, and a package that
    // never uses all of it never touches its pages.
    inflated(new char[INFLATE_BUFFER]),
    fileDigest("MD5"),
    localStructure("SHA256")
{
}

std::string ZipStreamUnpacker::expectIncoming(Poco::UInt64 bytes)
{
    return room.expectIncoming(bytes);
}

DriveRoom& ZipStreamUnpacker::driveRoom()
{
    return room;
}

void ZipStreamUnpacker::setSource(BlockQueue& source)
{
    queue = &source;
}

void ZipStreamUnpacker::setStoredSizes(const std::map<Poco::UInt64, Poco::UInt64>& sizes)
{
    storedSizes = sizes;
    storedSizesGiven = true;
}

void ZipStreamUnpacker::alsoEntrySha256()
{
    entryDigest = std::make_unique<Poco::Crypto::DigestEngine>("SHA256");
}

void ZipStreamUnpacker::checkEntries(const EntryCheck& check)
{
    entryCheck = check;
}

std::string ZipStreamUnpacker::keptOut() const
{
    if (!entryKeptOut) return "";
    std::lock_guard<std::mutex> lock(keptOutMutex);
    return keptOutWarning;
}

void ZipStreamUnpacker::rethrowEscaped() const
{
    if (escaped) std::rethrow_exception(escaped);
}

bool ZipStreamUnpacker::needsStoredSizes() const
{
    return storedSizesMissing;
}

void ZipStreamUnpacker::run()
{
    QueueReader reader(*queue);
    try
    {
        unpackEntries(reader);
    }
    catch (const StoredSizeMissing&)
    {
        storedSizesMissing = true;
    }
    catch (const EntryKeptOut& e)
    {
        {
            std::lock_guard<std::mutex> lock(keptOutMutex);
            keptOutWarning = e.message();
        }
        entryKeptOut = true;
        fail(e.message());
    }
    catch (const DigestMismatch& e)
    {
        digestMismatched = true;
        fail(e.message());
    }
    catch (const UnpackProblem& e)
    {
        fail(e.message());
    }
    catch (const Poco::Exception& e)
    {
        fail("Error when unpacking the update: " + e.displayText());
    }
    catch (...)
    {
        // Anything else ends the run as it would on the receiving thread.
        stopped = true;
        escaped = std::current_exception();
    }
    // The rest still arrives and is written; it is only not unpacked.
    reader.drain();
}

void ZipStreamUnpacker::fail(const std::string& problem)
{
    stopped = true;
    result.problems.push_back(problem);
}

void ZipStreamUnpacker::unpackEntries(QueueReader& reader)
{
    for (;;)
    {
        const Poco::UInt64 headerOffset = reader.position();
        unsigned char signature[4];
        reader.read(signature, sizeof(signature));
        const Poco::UInt64 value = le(signature, 4);
        if (value == DIRECTORY_ENTRY_SIGNATURE || value == END_SIGNATURE || value == ZIP64_END_SIGNATURE)
        {
            directoryOffset = headerOffset;
            return;
        }
        if (value != LOCAL_HEADER_SIGNATURE) refuse("data outside the entries of the directory");

        LocalEntry entry = readLocalHeader(reader, headerOffset);
        if (entryDigest) entryDigest->reset();
        if (entry.isFolder())
        {
            const std::string path = FileUtils::join(unpackFolder, entry.name.substr(0, entry.name.size() - 1));
            files.makeFolders(path);
            result.folders.push_back(entry.name.substr(0, entry.name.size() - 1));
            std::string none;
            EntryOutput output(*this, entry, nullptr, &none);
            copyData(reader, entry, output);
            if (entry.written != 0) refuse("folder entry with content", entry.name);
        }
        else if (Poco::endsWith(entry.name, std::string(MD5_SUFFIX)))
        {
            unpackCompanion(reader, entry);
        }
        else
        {
            unpackFile(reader, entry);
        }
        readDataDescriptor(reader, entry);
        if (entry.written != entry.size || entry.crcWritten != entry.crc)
        {
            refuse("entry content differs from its declaration", entry.name);
        }
        if (entryDigest) result.entrySha256[entry.name] = Poco::DigestEngine::digestToHex(entryDigest->digest());
        addToStructure(localStructure, entry.name, entry.flags, entry.method, entry.crc, entry.packedSize, entry.size,
                       entry.headerOffset);
        ++localEntries;
    }
}

ZipStreamUnpacker::LocalEntry ZipStreamUnpacker::readLocalHeader(QueueReader& reader, Poco::UInt64 headerOffset)
{
    unsigned char header[LOCAL_HEADER_SIZE];
    reader.read(header + 4, LOCAL_HEADER_SIZE - 4);
    LocalEntry entry;
    entry.headerOffset = headerOffset;
    entry.flags = static_cast<Poco::UInt16>(le(header + 6, 2));
    entry.method = static_cast<Poco::UInt16>(le(header + 8, 2));
    entry.crc = static_cast<Poco::UInt32>(le(header + 14, 4));
    entry.packedSize = le(header + 18, 4);
    entry.size = le(header + 22, 4);
    entry.name.resize(static_cast<std::size_t>(le(header + 26, 2)));
    entry.extra.resize(static_cast<std::size_t>(le(header + 28, 2)));
    if (!entry.name.empty()) reader.read(&entry.name[0], entry.name.size());
    if (!entry.extra.empty()) reader.read(&entry.extra[0], entry.extra.size());

    if (!isSafeName(entry.name)) refuse("unsafe entry name", entry.name);
    if (entryCheck)
    {
        const std::string warning = entryCheck(entry.name);
        if (!warning.empty()) throw EntryKeptOut(warning);
    }
    if (entry.flags & (FLAG_ENCRYPTED | FLAG_STRONG_ENCRYPTION)) refuse("encrypted entry", entry.name);
    if (entry.method != METHOD_STORED && entry.method != METHOD_DEFLATED) refuse("unknown compression", entry.name);
    const bool deferred = (entry.flags & FLAG_DATA_DESCRIPTOR) != 0;
    entry.sizesKnown = !(deferred && entry.size == 0 && entry.packedSize == 0 && entry.crc == 0);
    if (entry.sizesKnown)
    {
        applyZip64Extra(entry.extra, entry.size, entry.packedSize, nullptr, entry.name);
        if (entry.method == METHOD_STORED && entry.size != entry.packedSize) refuse("stored sizes differ", entry.name);
        if (entry.method == METHOD_DEFLATED && entry.size > entry.packedSize * MAX_DEFLATE_RATIO + 1024)
        {
            refuse("declared size impossible for its packed size", entry.name);
        }
    }
    else if (entry.method == METHOD_STORED)
    {
        const auto known = storedSizes.find(headerOffset);
        // Once the directory has been read, an entry it does not place here is not one of its own.
        if (known == storedSizes.end() && storedSizesGiven) refuse("local headers disagree with the directory", entry.name);
        if (known == storedSizes.end()) throw StoredSizeMissing();
        entry.packedSize = known->second;
    }
    if (entry.isFolder() && entry.sizesKnown && entry.size != 0) refuse("folder entry with content", entry.name);
    return entry;
}

void ZipStreamUnpacker::unpackFile(QueueReader& reader, LocalEntry& entry)
{
    const std::string path = FileUtils::join(unpackFolder, entry.name);
    reserve(entry.sizesKnown ? entry.size : 0);
    const std::string folder = Poco::Path(path).parent().toString();
    if (folder != lastFolder)
    {
        files.makeFolders(folder);
        lastFolder = folder;
    }
    fileDigest.reset();
    files.writeFile(path, [&](std::ostream& out) {
        EntryOutput output(*this, entry, &out, nullptr);
        copyData(reader, entry, output);
    });
    fileDone(entry.name, FileDigest(fileDigest.digest()), entry.written, static_cast<Poco::UInt32>(entry.crcWritten));
}

void ZipStreamUnpacker::unpackCompanion(QueueReader& reader, LocalEntry& entry)
{
    std::string text;
    EntryOutput output(*this, entry, nullptr, &text);
    copyData(reader, entry, output);
    companionDone(entry.name.substr(0, entry.name.size() - std::string(MD5_SUFFIX).size()),
                  entry.written > MAX_COMPANION ? std::string("(more than a digest)") : Poco::trim(text));
}

void ZipStreamUnpacker::copyData(QueueReader& reader, LocalEntry& entry, EntryOutput& output)
{
    if (entry.method == METHOD_DEFLATED)
    {
        inflateData(reader, entry, output);
        return;
    }
    while (entry.packedRead < entry.packedSize)
    {
        const char* data = nullptr;
        const std::size_t n = reader.peek(data, static_cast<std::size_t>(
                                                    std::min<Poco::UInt64>(entry.packedSize - entry.packedRead, INFLATE_BUFFER)));
        if (n == 0) refuse("archive ends early", entry.name);
        output.write(data, n);
        reader.advance(n);
        entry.packedRead += n;
    }
}

void ZipStreamUnpacker::inflateData(QueueReader& reader, LocalEntry& entry, EntryOutput& output)
{
    z_stream stream = {};
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) throw Poco::RuntimeException("Cannot start unpacking", entry.name);
    try
    {
        int status = Z_OK;
        while (status != Z_STREAM_END)
        {
            // With known sizes the entry's packed bytes bound the input; without,
            // the deflate stream's own end says where the entry ends.
            const std::size_t wanted = entry.sizesKnown ? static_cast<std::size_t>(std::min<Poco::UInt64>(
                                                              entry.packedSize - entry.packedRead, INFLATE_BUFFER))
                                                        : INFLATE_BUFFER;
            const char* data = nullptr;
            const std::size_t n = wanted == 0 ? 0 : reader.peek(data, wanted);
            if (n == 0) refuse("deflated data ends early", entry.name);
            stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
            stream.avail_in = static_cast<uInt>(n);
            do
            {
                stream.next_out = reinterpret_cast<Bytef*>(inflated.get());
                stream.avail_out = static_cast<uInt>(INFLATE_BUFFER);
                status = inflate(&stream, Z_NO_FLUSH);
                if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR)
                {
                    refuse("deflated data damaged", entry.name);
                }
                output.write(inflated.get(), INFLATE_BUFFER - stream.avail_out);
                // A full output buffer may leave more output pending without new input.
            } while (status != Z_STREAM_END && (stream.avail_in > 0 || stream.avail_out == 0));
            const std::size_t used = n - stream.avail_in;
            reader.advance(used);
            entry.packedRead += used;
        }
        if (entry.sizesKnown && entry.packedRead != entry.packedSize)
        {
            refuse("entry content differs from its declaration", entry.name);
        }
    }
    catch (...)
    {
        inflateEnd(&stream);
        throw;
    }
    inflateEnd(&stream);
    if (!entry.sizesKnown) entry.packedSize = entry.packedRead;
}

void ZipStreamUnpacker::readDataDescriptor(QueueReader& reader, LocalEntry& entry)
{
    if ((entry.flags & FLAG_DATA_DESCRIPTOR) == 0) return;
    // An optional signature, the CRC, then both sizes (8 bytes each for zip64).
    unsigned char field[4];
    reader.read(field, sizeof(field));
    if (le(field, 4) == DATA_DESCRIPTOR_SIGNATURE) reader.read(field, sizeof(field));
    const Poco::UInt64 crc = le(field, 4);
    const int width = hasZip64Extra(entry.extra) ? 8 : 4;
    unsigned char sizes[16];
    reader.read(sizes, 2 * static_cast<std::size_t>(width));
    const Poco::UInt64 packedSize = le(sizes, width);
    const Poco::UInt64 size = le(sizes + width, width);
    if (!entry.sizesKnown)
    {
        entry.crc = static_cast<Poco::UInt32>(crc);
        entry.size = size;
    }
    if (crc != entry.crc || packedSize != entry.packedSize || size != entry.size || packedSize != entry.packedRead)
    {
        refuse("data descriptor disagrees with the entry", entry.name);
    }
}

void ZipStreamUnpacker::addToStructure(Poco::Crypto::DigestEngine& digest, const std::string& name, Poco::UInt16 flags,
                                    Poco::UInt16 method, Poco::UInt32 crc, Poco::UInt64 packedSize, Poco::UInt64 size,
                                    Poco::UInt64 headerOffset)
{
    std::string record = name;
    record.push_back('\0');
    for (const Poco::UInt64 value : {Poco::UInt64(flags), Poco::UInt64(method), Poco::UInt64(crc), packedSize, size,
                                     headerOffset})
    {
        appendNumber(record, value);
    }
    digest.update(record);
}

void ZipStreamUnpacker::reserve(Poco::UInt64 bytes)
{
    const std::string problem = room.take(bytes);
    if (problem.empty()) return;
    result.noRoom = true;
    throw UnpackProblem(problem);
}

void ZipStreamUnpacker::fileDone(const std::string& name, const FileDigest& md5, Poco::UInt64 size, Poco::UInt32 crc32)
{
    InstallRecord::File file{name, md5, false};
    file.size = size;
    file.crc32 = crc32;
    result.files.push_back(std::move(file));
    const auto early = earlyCompanions.find(name);
    if (early == earlyCompanions.end())
    {
        // A name met twice is refused once the directory is checked; until
        // then its companion is held to the later file.
        const auto placed = awaitingCompanion.insert(result.files.size() - 1);
        if (!placed.second)
        {
            awaitingCompanion.erase(placed.first);
            awaitingCompanion.insert(result.files.size() - 1);
        }
        return;
    }
    const std::string expected = early->second;
    earlyCompanions.erase(early);
    if (expected != md5.hex())
    {
        throw DigestMismatch(expected, md5.hex());
    }
}

void ZipStreamUnpacker::companionDone(const std::string& fileName, const std::string& expected)
{
    const auto waiting = awaitingCompanion.find(fileName);
    if (waiting == awaitingCompanion.end())
    {
        if (!earlyCompanions.emplace(fileName, expected).second) refuse("entry name occurs twice", fileName + MD5_SUFFIX);
        return;
    }
    const std::string md5 = result.files[*waiting].md5.hex();
    awaitingCompanion.erase(waiting);
    if (expected != md5)
    {
        throw DigestMismatch(expected, md5);
    }
}

UnpackResult ZipStreamUnpacker::finish()
{
    if (stopped || storedSizesMissing)
    {
        // A digest that did not match is named first, then what it means.
        if (digestMismatched) result.problems.push_back("MD5 error when unpacking the update");
        return std::move(result);
    }
    try
    {
        checkDirectory();
        checkNames();
        if (!awaitingCompanion.empty())
        {
            throw Poco::NotFoundException("No digest companion for", result.files[*awaitingCompanion.begin()].name);
        }
        result.verified = true;
    }
    catch (const Poco::Exception& e)
    {
        result.problems.push_back("Error when unpacking the update: " + e.displayText());
    }
    return std::move(result);
}

void ZipStreamUnpacker::checkDirectory()
{
    Poco::Crypto::DigestEngine directoryStructure("SHA256");
    Poco::UInt64 entries = 0;
    const Poco::UInt64 offset = ZipDirectory::walkDirectory(
        packageFile, [&](const ArchiveEntry& entry, Poco::UInt64 headerOffset, Poco::UInt16 flags) {
            addToStructure(directoryStructure, entry.name, flags, entry.method, entry.crc, entry.packedSize, entry.size,
                           headerOffset);
            ++entries;
        });
    // The entries unpacked fill the file up to the directory; the directory
    // must list exactly them, in the same order and with the same figures.
    if (offset != directoryOffset) refuse("data outside the entries of the directory");
    if (entries != localEntries || directoryStructure.digest() != localStructure.digest())
    {
        refuse("local headers disagree with the directory");
    }
}

void ZipStreamUnpacker::checkNames() const
{
    // Names must be unique, and no file may stand where another entry needs a folder.
    std::vector<std::pair<const std::string*, bool>> names;
    names.reserve(result.files.size() + result.folders.size());
    for (const auto& file : result.files) names.emplace_back(&file.name, true);
    for (const auto& folder : result.folders) names.emplace_back(&folder, false);
    const auto byName = [](const std::pair<const std::string*, bool>& a, const std::pair<const std::string*, bool>& b) {
        return *a.first < *b.first;
    };
    std::sort(names.begin(), names.end(), byName);
    for (std::size_t i = 1; i < names.size(); ++i)
    {
        if (*names[i].first == *names[i - 1].first) refuse("entry name occurs twice", *names[i].first);
    }
    for (const auto& name : names)
    {
        const std::string& text = *name.first;
        for (std::size_t slash = text.find('/'); slash != std::string::npos; slash = text.find('/', slash + 1))
        {
            const std::string prefix = text.substr(0, slash);
            const auto found = std::lower_bound(names.begin(), names.end(), std::make_pair(&prefix, false), byName);
            if (found != names.end() && *found->first == prefix && found->second)
            {
                refuse("a file stands where a folder must be", text);
            }
        }
    }
}

} }
