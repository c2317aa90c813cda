/*
 * Pushes a byte sequence block by block through the one-pass package reader and traps as soon as
 * the outcome breaks a rule. The digest and the verdict are taken while the reader is alive; the
 * folders on disk are then listed and compared with that verdict, with the input's size and, for a
 * sound package, with the archive's own directory. Calls share one scratch folder, so each call
 * empties the unpack folder at its end and two calls must not overlap. blockSize must be at least
 * 1, because the feeding loop advances by it.
 */
#include "StreamedArchive.h"

#include "vtupdater/unpack/ZipDirectory.h"
#include "vtupdater/unpack/OnePassReader.h"
#include "vtupdater/unpack/ZipRecords.h"
#include "vtutil/storage/FileOperations.h"
#include "vtutil/FileTools.h"
#include "vtutil/FileUtils.h"

#include <Poco/DigestEngine.h>
#include <Poco/DirectoryIterator.h>
#include <Poco/File.h>
#include <Poco/MD5Engine.h>
#include <Poco/TemporaryFile.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <vector>

namespace vt { namespace fuzz {

namespace {

using vt::util::FileUtils;

/// A package's folder: the package file, its unpack folder and an empty
/// folder standing for the product. Removed with everything in it at exit.
struct Scratch
{
    Scratch()
    {
        Poco::File(unpackFolder).createDirectories();
        Poco::File(product).createDirectories();
    }

    /// Back to the state of a new package: the unpack folder emptied.
    void empty()
    {
        // The names are collected before anything is deleted, so the folder does not change while
        // it is being read. The package file is left in place.
        std::vector<std::string> names;
        Poco::File(unpackFolder).list(names);
        for (const auto& name : names) files.deleteIfExists(FileUtils::join(unpackFolder, name));
    }

    // Declared first: the paths below are built from it, and members are initialised in order of
    // declaration.
    Poco::TemporaryFile folder;
    const std::string packageFile = FileUtils::join(folder.path(), "package.zip");
    const std::string unpackFolder = FileUtils::join(folder.path(), "unpack");
    const std::string product = FileUtils::join(folder.path(), "product");
    vt::util::FileOperations files;
};

void check(bool promise)
{
    if (!promise) __builtin_trap();
}

/// The entries below folder that are not folders, by path relative to it, with their sizes.
void listFiles(const std::string& folder, const std::string& prefix, std::map<std::string, Poco::UInt64>& found)
{
    for (Poco::DirectoryIterator it(folder), end; it != end; ++it)
    {
        // Links are tested first, since isDirectory would follow them. A link gets the largest
        // size there is, which the size bound in receiveArchive then refuses.
        if (it->isLink()) found[prefix + it.name()] = ~Poco::UInt64(0);
        else if (it->isDirectory()) listFiles(it->path(), prefix + it.name() + "/", found);
        else found[prefix + it.name()] = it->getSize();
    }
}

std::vector<std::string> namesIn(const std::string& folder)
{
    std::vector<std::string> names;
    Poco::File(folder).list(names);
    std::sort(names.begin(), names.end());
    return names;
}

void checkSound(const Scratch& scratch, const vt::updater::UnpackResult& result,
                const std::map<std::string, Poco::UInt64>& unpacked)
{
    check(result.problems.empty());
    std::map<std::string, Poco::UInt64> declared;
    vt::updater::ZipDirectory::walkDirectory(
        scratch.packageFile, [&declared](const vt::updater::ArchiveEntry& entry, Poco::UInt64, Poco::UInt16) {
            if (!entry.isFolder()) declared[entry.name] = entry.size;
        });
    // Equal counts, with each listed file found below, leave no room for an unlisted file on disk
    // as long as the listed names differ.
    check(unpacked.size() == result.files.size());
    for (const auto& file : result.files)
    {
        const auto found = unpacked.find(file.name);
        // The order matters: found is read only when it points to an entry, and at() is called
        // only for a declared name, since it would throw otherwise.
        check(found != unpacked.end() && declared.count(file.name) == 1 && found->second == declared.at(file.name));
        check(vt::util::FileTools::md5OfFile(FileUtils::join(scratch.unpackFolder, file.name)) == file.md5.hex());
    }
    for (const auto& folder : result.folders) check(Poco::File(FileUtils::join(scratch.unpackFolder, folder)).isDirectory());
}

}

void receiveArchive(const std::uint8_t* data, std::size_t size, std::size_t blockSize)
{
    static Scratch scratch;
    const char* bytes = reinterpret_cast<const char*>(data);
    vt::updater::UnpackResult result;
    {
        // The reader lives in this block only, so it is gone before the folders are inspected.
        vt::updater::OnePassReader package(scratch.packageFile, scratch.unpackFolder, scratch.files,
                                             blockSize);
        std::ostream& out = package.receive();
        for (std::size_t at = 0; at < size; at += blockSize)
        {
            // The last block may be shorter: 130 bytes in blocks of 64 go out as 64, 64 and 2.
            out.write(bytes + at, static_cast<std::streamsize>(std::min(blockSize, size - at)));
        }
        Poco::MD5Engine digest;
        digest.update(bytes, size);
        check(package.endReceiving() == Poco::DigestEngine::digestToHex(digest.digest()));
        const std::atomic<bool> cancelled{false};
        result = package.verifyUnpackedFiles(cancelled);
    }

    check(namesIn(scratch.folder.path()) == std::vector<std::string>{"package.zip", "product", "unpack"});
    check(namesIn(scratch.product).empty());
    std::map<std::string, Poco::UInt64> unpacked;
    listFiles(scratch.unpackFolder, "", unpacked);
    // Whatever the headers claim, no file outgrows what the input can inflate to.
    for (const auto& file : unpacked) check(file.second <= vt::updater::zip::MAX_DEFLATE_RATIO * size + 1024);
    if (result.verified) checkSound(scratch, result, unpacked);
    else check(!result.problems.empty());
    scratch.empty();
}

} }
