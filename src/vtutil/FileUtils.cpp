#include "vtutil/FileUtils.h"

#include "vtutil/Constants.h"
#include "vtutil/Logging.h"
#include "vtutil/ProductPaths.h"
#include "vtutil/ProcessLauncher.h"

#include <Poco/Crypto/DigestEngine.h>
#include <Poco/DigestEngine.h>
#include <Poco/Error.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Path.h>
#include <Poco/StreamCopier.h>
#include <Poco/String.h>
#include <Poco/Zip/ZipArchive.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

namespace vt { namespace util {

namespace {

std::string& productDirectory()
{
    static std::string directory = ".";
    return directory;
}

// A serialised locale is well under this; a larger file is not one.
const std::size_t LOCALE_MAX_SIZE = 256;

}

// --- The product directory and its folders ---

std::string FileUtils::getProductDirectory()
{
    return productDirectory();
}

void FileUtils::setProductDirectory(const std::string& directory)
{
    productDirectory() = directory;
    poco_information_f1(getLogger(), "Vantorel directory: %s", directory);
}

std::string FileUtils::getLibraryDirectory()
{
    static const std::string path = ProductPaths(getProductDirectory()).libraryDir;
    return path;
}

std::string FileUtils::getTempDirectory()
{
    static const std::string path = ProductPaths(getProductDirectory()).tempDir;
    return path;
}

std::string FileUtils::join(const std::string& base, const std::string& name)
{
    Poco::Path path(base);
    path.makeDirectory();
    path.setFileName(name);
    return path.toString();
}

// --- Locale file ---

std::string FileUtils::readLocale(const std::string& path)
{
    // The file is a java.util.Locale written by Java's object serialisation.
    // Texts are 0x74, a two-byte length and the bytes; the locale's hash code
    // (four 0xFF bytes) comes just before the country, and the language is
    // normally the last text written out in full.
    std::ifstream in(path, std::ios::binary);
    if (!in) return "";
    char bytes[LOCALE_MAX_SIZE];
    in.read(bytes, LOCALE_MAX_SIZE);
    return parseLocale(std::string(bytes, static_cast<std::size_t>(in.gcount())));
}

std::string FileUtils::parseLocale(const std::string& bytes)
{
    if (bytes.size() >= LOCALE_MAX_SIZE) return "";
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    const int n = static_cast<int>(bytes.size());
    if (n < 2 || b[0] != 0xAC || b[1] != 0xED) return "";

    // A text whose length runs past the bytes read counts as absent.
    auto textAt = [&](int lengthIndex) -> std::string {
        if (lengthIndex >= n) return "";
        const int length = static_cast<signed char>(b[lengthIndex]);
        if (length <= 0 || lengthIndex + 1 + length > n) return "";
        return std::string(reinterpret_cast<const char*>(b + lengthIndex + 1), length);
    };

    int i = n - 5;
    while (i >= 0 && !(b[i] == 0x74 && b[i + 1] == 0x00)) --i;
    if (i <= 0) return "";
    std::string result = textAt(i + 2);

    int j = i - 1;
    while (j >= 0 && !(b[j] == 0xFF && b[j + 1] == 0xFF)) --j;
    if (j <= 0) return result;

    std::string country;
    if (j + 4 < n && b[j + 2] == 0x74 && b[j + 3] == 0x00) country = textAt(j + 4);
    if (!country.empty()) result += "_" + country;
    return result;
}

// --- File operations of the update ---

namespace {

// Large reads: each system call costs microseconds, so big files hash faster in big blocks.
const std::size_t DIGEST_BUFFER_SIZE = 256 * 1024;

void moveEntry(const Poco::File& entry, const std::string& destinationFolder);

/// Moves every entry of source into destination and removes the emptied source.
void mergeFolder(const Poco::File& source, const std::string& destination)
{
    std::vector<std::string> names;
    source.list(names);
    for (const auto& name : names)
    {
        moveEntry(Poco::File(FileUtils::join(source.path(), name)), destination);
    }
    Poco::File(source).remove(false);
}

/// A rename within one file system; across file systems a copy, then removal
/// of the source. A folder that meets a folder of the same name is merged.
void moveEntry(const Poco::File& entry, const std::string& destinationFolder)
{
    const std::string name = Poco::Path(entry.path()).getFileName();
    const std::string target = FileUtils::join(destinationFolder, name);
    Poco::File targetFile(target);
    if (entry.isDirectory() && !entry.isLink() && targetFile.exists() && targetFile.isDirectory())
    {
        mergeFolder(entry, target);
        return;
    }
    if (std::rename(entry.path().c_str(), target.c_str()) == 0) return;
    const int error = errno;
    if (error != EXDEV)
    {
        throw Poco::FileException(Poco::Error::getMessage(error), entry.path() + " -> " + target);
    }
    Poco::File(entry).copyTo(target);
    Poco::File(entry).remove(true);
}

}

std::string FileUtils::readFile(const std::string& path)
{
    if (!Poco::File(path).exists()) return "";
    std::ifstream in(path, std::ios::binary);
    if (!in) return "";
    std::ostringstream content;
    Poco::StreamCopier::copyStream(in, content);
    return content.str();
}

std::string FileUtils::md5OfFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return "";
    // OpenSSL's MD5 is faster than POCO's own; large reads bypass the stream's buffer.
    Poco::Crypto::DigestEngine engine("MD5");
    std::vector<char> buffer(DIGEST_BUFFER_SIZE);
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0)
    {
        engine.update(buffer.data(), static_cast<std::size_t>(in.gcount()));
    }
    // A read that failed before the end (a folder, an I/O error) has no digest.
    if (in.bad() || !in.eof()) return "";
    return Poco::DigestEngine::digestToHex(engine.digest());
}

bool FileUtils::verifyUnpackedFiles(const std::string& folder, const Poco::Zip::ZipArchive& archive)
{
    std::vector<std::string> names;
    for (auto it = archive.headerBegin(); it != archive.headerEnd(); ++it) names.push_back(it->first);
    return verifyUnpackedFiles(folder, names);
}

bool FileUtils::verifyUnpackedFiles(const std::string& folder, const std::vector<std::string>& entryNames)
{
    // Byte order of the names, whatever order the archive lists them in.
    std::vector<std::string> names(entryNames);
    std::sort(names.begin(), names.end());
    for (const auto& name : names)
    {
        if (Poco::endsWith(name, std::string(MD5_SUFFIX))) continue;
        const std::string file = join(folder, name);
        if (Poco::File(file).isDirectory()) continue;

        const std::string companion = join(folder, name + MD5_SUFFIX);
        std::string expected = readFile(companion);
        Poco::File(companion).remove(false);
        Poco::trimInPlace(expected);

        const std::string calculated = md5OfFile(file);
        if (expected != calculated)
        {
            poco_warning_f2(getLogger(), "expectedMD5 =  %s : calcuatedMD5 =  %s", expected, calculated);
            return false;
        }
    }
    return true;
}

bool FileUtils::moveFiles(const std::string& source, const std::string& destination)
{
    poco_debug_f2(getLogger(), "Moving files from  %s to %s", source, destination);
    std::vector<std::string> names;
    Poco::File(source).list(names);
    Poco::File destinationFolder(destination);
    destinationFolder.createDirectories();
    if (!destinationFolder.isDirectory())
    {
        throw Poco::CreateFileException("A file is in the way of the folder", destination);
    }

    for (const auto& name : names)
    {
        const std::string entry = join(source, name);
        poco_debug_f2(getLogger(), "Moving file %s to %s", entry, destination);
        try
        {
            // A file replaces a file of the same name in one step by the rename
            // itself; only a folder needs the file out of its way first.
            const std::string target = join(destination, name);
            Poco::File targetFile(target);
            if (targetFile.exists() && targetFile.isFile() && Poco::File(entry).isDirectory())
            {
                poco_trace_f1(getLogger(), "Deleting existing file %s before moving", target);
                targetFile.remove(false);
            }
            moveEntry(Poco::File(entry), destination);
        }
        catch (const Poco::Exception& e)
        {
            poco_warning_f2(getLogger(), "Error moving file %s: %s", entry, e.displayText());
            return false;
        }
    }
    return true;
}

void FileUtils::deleteIfExists(const std::string& path)
{
    Poco::File file(path);
    if (file.exists()) file.remove(true);
}

bool FileUtils::isReallyInside(const std::string& path, const std::string& folder)
{
    char resolved[PATH_MAX];
    if (::realpath(folder.c_str(), resolved) == nullptr) return false;
    Poco::Path outer(resolved);
    outer.makeDirectory();

    Poco::Path candidate(path);
    candidate.makeAbsolute();
    while (::realpath(candidate.toString().c_str(), resolved) == nullptr)
    {
        if (errno != ENOENT && errno != ENOTDIR) return false;
        if (candidate.depth() == 0 && candidate.getFileName().empty()) return false;
        candidate = candidate.parent();
    }
    Poco::Path inner(resolved);
    inner.makeDirectory();
    if (inner.depth() < outer.depth()) return false;
    for (int i = 0; i < outer.depth(); ++i)
    {
        if (inner[i] != outer[i]) return false;
    }
    return true;
}

void FileUtils::makeHidden(const std::string& path)
{
    try
    {
        Poco::Path absolute(path);
        absolute.makeAbsolute();
        ProcessLauncher::reapInBackground(ProcessLauncher::start("fatattr", {"+h", absolute.toString()}));
    }
    catch (const ProgramNotStartedException&)
    {
        // No fatattr: the drive is not one that needs it, or the system lacks it.
    }
    catch (const Poco::Exception& e)
    {
        poco_warning_f2(getLogger(), "Error making file %s hidden: %s", path, e.displayText());
    }
}

} }
