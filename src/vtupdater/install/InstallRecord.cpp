// Writes and reads the install record kept on the drive while files move.
#include "vtupdater/install/InstallRecord.h"

#include "vtutil/PathRules.h"

#include <Poco/DigestEngine.h>
#include <Poco/Exception.h>
#include <Poco/MD5Engine.h>

#include <sstream>

namespace vt { namespace updater {

namespace {

/// The first form had no digest line; its records are still read.
const char* const HEADER_WITHOUT_DIGEST = "vantorel-install 1";
const char* const HEADER = "vantorel-install 2";

bool isDigest(const std::string& text)
{
    if (text.size() != 32) return false;
    for (const char c : text)
    {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

bool isRelativeFileName(const std::string& name)
{
    return !name.empty() && name.back() != '/' && name.find('\n') == std::string::npos
           && vt::util::PathRules::isContainedRelativePath(name);
}

/// The rest of line after "key ", or throws when the line has another key.
std::string valueOf(const std::string& line, const std::string& key)
{
    if (line.compare(0, key.size() + 1, key + " ") != 0) throw Poco::DataFormatException("Install record damaged", line);
    return line.substr(key.size() + 1);
}

}

void InstallRecord::write(std::ostream& out) const
{
    // A stick that loses power may keep some of the record's sectors and not
    // others, or stale bytes in their place: the digest tells such a record
    // from a whole one.
    Poco::MD5Engine digest;
    const auto line = [&out, &digest](const std::string& text) {
        digest.update(text.data(), text.size());
        out << text;
    };
    line(std::string(HEADER) + "\n");
    line("package " + packageName + "\n");
    line("folder " + packageMd5 + "\n");
    line("target " + targetDir + "\n");
    for (const auto& file : files)
    {
        line("file " + file.md5.hex() + (file.replaces ? " replace " : " add ") + file.name + "\n");
    }
    out << "digest " << Poco::DigestEngine::digestToHex(digest.digest()) << "\n";
    out << "end\n";
}

InstallRecord InstallRecord::fromText(const std::string& text)
{
    std::istringstream in(text);
    std::string line;
    InstallRecord record;
    if (!std::getline(in, line) || (line != HEADER && line != HEADER_WITHOUT_DIGEST))
    {
        throw Poco::DataFormatException("Not an install record");
    }
    const bool digested = line == HEADER;
    std::getline(in, line);
    record.packageName = valueOf(line, "package");
    std::getline(in, line);
    record.packageMd5 = valueOf(line, "folder");
    std::getline(in, line);
    record.targetDir = valueOf(line, "target");
    if (!vt::util::PathRules::isPlainFileName(record.packageName) || !isDigest(record.packageMd5)
        || !vt::util::PathRules::isContainedRelativePath(record.targetDir))
    {
        throw Poco::DataFormatException("Install record names paths outside its folders");
    }
    bool ended = false;
    std::string::size_type digestAt = std::string::npos;
    std::string digest;
    while (std::getline(in, line))
    {
        if (line == "end")
        {
            ended = true;
            break;
        }
        if (digested && line.compare(0, 7, "digest ") == 0)
        {
            digestAt = static_cast<std::string::size_type>(in.tellg()) - line.size() - 1;
            digest = line.substr(7);
            if (!std::getline(in, line) || line != "end") throw Poco::DataFormatException("Install record damaged", line);
            ended = true;
            break;
        }
        const std::string rest = valueOf(line, "file");
        const std::size_t kindEnd = rest.find(' ', 33);
        if (rest.size() < 34 || rest[32] != ' ' || kindEnd == std::string::npos)
        {
            throw Poco::DataFormatException("Install record damaged", line);
        }
        const std::string kind = rest.substr(33, kindEnd - 33);
        File file{rest.substr(kindEnd + 1), FileDigest(), kind == "replace"};
        if (!file.md5.parseHex(rest.substr(0, 32)) || (kind != "replace" && kind != "add") || !isRelativeFileName(file.name))
        {
            throw Poco::DataFormatException("Install record damaged", line);
        }
        record.files.push_back(file);
    }
    // A record without its last line was never completed, so nothing has moved.
    if (!ended || (digested && digestAt == std::string::npos)) throw Poco::DataFormatException("Install record incomplete");
    if (digested)
    {
        Poco::MD5Engine engine;
        engine.update(text.data(), digestAt);
        if (Poco::DigestEngine::digestToHex(engine.digest()) != digest)
        {
            throw Poco::DataFormatException("Install record damaged", "its digest does not match");
        }
    }
    // Lines after the last one mean the text is not as it was written: its
    // list of files cannot be trusted to be whole.
    if (in.peek() != std::char_traits<char>::eof())
    {
        throw Poco::DataFormatException("Install record damaged", "text after its end");
    }
    return record;
}

} }
