#include "vtupdater/InstallRecord.h"

#include "vtutil/PathRules.h"

#include <Poco/Exception.h>

#include <sstream>

namespace vt { namespace updater {

namespace {

const char* const HEADER = "vantorel-install 1";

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
    // A line break in a name would split its record line in two, and a trailing slash would name a
    // folder, which cannot be moved in as a file.
    return !name.empty() && name.back() != '/' && name.find('\n') == std::string::npos
           && vt::util::PathRules::isContainedRelativePath(name);
}

/// The rest of line after "key ", or throws when the line has another key.
std::string valueOf(const std::string& line, const std::string& key)
{
    // A line shorter than the key and its space compares unequal too, so substr below cannot start
    // past the end. "target " with nothing after it gives an empty value.
    if (line.compare(0, key.size() + 1, key + " ") != 0) throw Poco::DataFormatException("Install record damaged", line);
    return line.substr(key.size() + 1);
}

}

void InstallRecord::write(std::ostream& out) const
{
    out << HEADER << "\n";
    out << "package " << packageName << "\n";
    out << "folder " << packageMd5 << "\n";
    out << "target " << targetDir << "\n";
    for (const auto& file : files)
    {
        out << "file " << file.md5 << (file.replaces ? " replace " : " add ") << file.name << "\n";
    }
    out << "end\n";
}

InstallRecord InstallRecord::fromText(const std::string& text)
{
    std::istringstream in(text);
    std::string line;
    InstallRecord record;
    if (!std::getline(in, line) || line != HEADER) throw Poco::DataFormatException("Not an install record");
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
    while (std::getline(in, line))
    {
        if (line == "end")
        {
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
        File file{rest.substr(kindEnd + 1), rest.substr(0, 32), kind == "replace"};
        if (!isDigest(file.md5) || (kind != "replace" && kind != "add") || !isRelativeFileName(file.name))
        {
            throw Poco::DataFormatException("Install record damaged", line);
        }
        record.files.push_back(file);
    }
    // A record without its last line was never completed, so nothing has moved.
    if (!ended) throw Poco::DataFormatException("Install record incomplete");
    // Lines after the last one mean the text is not as it was written: its
    // list of files cannot be trusted to be whole.
    if (in.peek() != std::char_traits<char>::eof())
    {
        throw Poco::DataFormatException("Install record damaged", "text after its end");
    }
    return record;
}

} }
