#include "support/TestPackages.h"

#include "vtutil/FileTools.h"
#include "vtutil/FileUtils.h"

#include <Poco/Checksum.h>
#include <Poco/DigestEngine.h>
#include <Poco/File.h>
#include <Poco/FileStream.h>
#include <Poco/MD5Engine.h>
#include <Poco/Path.h>
#include <Poco/StringTokenizer.h>
#include <Poco/TemporaryFile.h>

#include <cstdint>
#include <sstream>

namespace vt { namespace test {

void writeTree(const std::string& folder, const FileTree& tree)
{
    for (const auto& item : tree)
    {
        const std::string path = vt::util::FileUtils::join(folder, item.first);
        if (!item.first.empty() && item.first.back() == '/')
        {
            Poco::File(path).createDirectories();
            continue;
        }
        Poco::File(Poco::Path(path).parent()).createDirectories();
        Poco::FileOutputStream out(path, std::ios::binary | std::ios::trunc);
        out << item.second;
    }
}

TestPackage buildPackage(const std::string& outputFolder, const std::string& packageName, const FileTree& tree,
                         const vt::package::PackageBuilder::Options& options)
{
    Poco::TemporaryFile scratch;
    Poco::File(scratch.path()).createDirectories();
    writeTree(scratch.path(), tree);
    Poco::File(outputFolder).createDirectories();

    TestPackage package;
    package.file = vt::util::FileUtils::join(outputFolder, packageName);
    package.line = vt::package::PackageBuilder::build(scratch.path(), package.file, options);
    package.md5 = vt::util::FileTools::md5OfFile(package.file);
    return package;
}

namespace {

void put(std::ostream& out, Poco::UInt32 value, int bytes)
{
    for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((value >> (8 * i)) & 0xFF));
}

const Poco::UInt32 DOS_DATE_1980_01_01 = 0x21;

}

void writeRawArchive(const std::string& file, const std::vector<RawEntry>& entries)
{
    std::ostringstream directory;
    Poco::FileOutputStream out(file, std::ios::binary | std::ios::trunc);
    Poco::UInt32 offset = 0;
    for (const auto& entry : entries)
    {
        Poco::Checksum crc(Poco::Checksum::TYPE_CRC32);
        crc.update(entry.content);
        const auto size = static_cast<Poco::UInt32>(entry.content.size());
        const auto nameLength = static_cast<Poco::UInt32>(entry.name.size());
        const bool folder = !entry.name.empty() && entry.name.back() == '/';

        put(out, 0x04034b50, 4);  // local file header
        put(out, 20, 2);          // version needed
        put(out, 0, 2);           // flags
        put(out, 0, 2);           // stored
        put(out, 0, 2);           // time
        put(out, DOS_DATE_1980_01_01, 2);
        put(out, crc.checksum(), 4);
        put(out, size, 4);
        put(out, size, 4);
        put(out, nameLength, 2);
        put(out, 0, 2);
        out << entry.name << entry.content;

        put(directory, 0x02014b50, 4);  // central directory header
        put(directory, 0x031E, 2);      // made by Unix, version 3.0
        put(directory, 20, 2);
        put(directory, 0, 2);
        put(directory, 0, 2);
        put(directory, 0, 2);
        put(directory, DOS_DATE_1980_01_01, 2);
        put(directory, crc.checksum(), 4);
        put(directory, size, 4);
        put(directory, size, 4);
        put(directory, nameLength, 2);
        put(directory, 0, 2);  // extra field
        put(directory, 0, 2);  // comment
        put(directory, 0, 2);  // disk
        put(directory, 0, 2);  // internal attributes
        put(directory, (entry.mode << 16) | (folder ? 0x10 : 0), 4);
        put(directory, offset, 4);
        directory << entry.name;

        offset += 30 + nameLength + size;
    }
    const std::string central = directory.str();
    out << central;
    put(out, 0x06054b50, 4);  // end of central directory
    put(out, 0, 2);
    put(out, 0, 2);
    put(out, static_cast<Poco::UInt32>(entries.size()), 2);
    put(out, static_cast<Poco::UInt32>(entries.size()), 2);
    put(out, static_cast<Poco::UInt32>(central.size()), 4);
    put(out, offset, 4);
    put(out, 0, 2);
    out.close();
}

std::string md5Of(const std::string& text)
{
    Poco::MD5Engine engine;
    engine.update(text);
    return Poco::DigestEngine::digestToHex(engine.digest());
}

TestPackage buildRawPackage(const std::string& outputFolder, const std::string& packageName,
                            const std::vector<RawEntry>& entries, const std::string& checkFile,
                            const std::string& checkMd5, const std::string& targetDir)
{
    Poco::File(outputFolder).createDirectories();
    TestPackage package;
    package.file = vt::util::FileUtils::join(outputFolder, packageName);
    writeRawArchive(package.file, entries);
    package.md5 = vt::util::FileTools::md5OfFile(package.file);
    package.line = packageName + ":" + package.md5 + ":" + checkFile + ":" + checkMd5 + ":" + targetDir + ":" +
                   std::to_string(Poco::File(package.file).getSize()) + "::false";
    return package;
}

std::string withField(const std::string& line, std::size_t field, const std::string& value)
{
    Poco::StringTokenizer fields(line, ":");
    std::string result;
    for (std::size_t i = 0; i < fields.count(); ++i)
    {
        if (i > 0) result += ":";
        result += (i + 1 == field) ? value : fields[i];
    }
    return result;
}

std::string noise(std::size_t size)
{
    std::string data(size, '\0');
    std::uint32_t state = 2463534242u;
    for (char& c : data)
    {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        c = static_cast<char>(state >> 24);
    }
    return data;
}

} }
