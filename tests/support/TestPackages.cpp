#include "support/TestPackages.h"

#include "vtutil/FileTools.h"
#include "vtutil/FileUtils.h"

#include <Poco/DigestEngine.h>
#include <Poco/File.h>
#include <Poco/FileStream.h>
#include <Poco/MD5Engine.h>
#include <Poco/Path.h>
#include <Poco/SHA2Engine.h>
#include <Poco/StringTokenizer.h>
#include <Poco/TemporaryFile.h>

#include <cstdint>

namespace vt { namespace test {

void removeTree(const std::string& path)
{
    Poco::File file(path);
    if (file.exists()) file.remove(true);
}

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
        // A file's folder may have no entry of its own in the tree, so the parent is made here;
        // one that exists already is accepted.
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

std::string sha256Of(const std::string& text)
{
    Poco::SHA2Engine engine(Poco::SHA2Engine::SHA_256);
    engine.update(text);
    return Poco::DigestEngine::digestToHex(engine.digest());
}

std::string md5Of(const std::string& text)
{
    Poco::MD5Engine engine;
    engine.update(text);
    return Poco::DigestEngine::digestToHex(engine.digest());
}

TestPackage publishArchive(const std::string& outputFolder, const std::string& packageName, const std::string& bytes,
                           const std::string& checkFile, const std::string& checkMd5, const std::string& targetDir)
{
    writeTree(outputFolder, {{packageName, bytes}});
    TestPackage package;
    package.file = vt::util::FileUtils::join(outputFolder, packageName);
    package.md5 = md5Of(bytes);
    package.line = packageName + ":" + package.md5 + ":" + checkFile + ":" + checkMd5 + ":" + targetDir + ":" +
                   std::to_string(bytes.size()) + "::false";
    return package;
}

std::string withField(const std::string& line, std::size_t field, const std::string& value)
{
    // Empty fields are kept as tokens, so positions stay true: replacing field 2 of "a::c" with
    // "x" gives "a:x:c". A field number of 0 or past the end changes nothing.
    Poco::StringTokenizer fields(line, ":");
    std::string result;
    for (std::size_t i = 0; i < fields.count(); ++i)
    {
        if (i > 0) result += ":";
        result += (i + 1 == field) ? value : fields[i];
    }
    return result;
}

std::string noise(std::size_t size, unsigned seed)
{
    std::string data(size, '\0');
    // xorshift32 never leaves a state of 0.
    std::uint32_t state = 2463534242u ^ (static_cast<std::uint32_t>(seed) * 2654435761u);
    if (state == 0) state = 2463534242u;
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
