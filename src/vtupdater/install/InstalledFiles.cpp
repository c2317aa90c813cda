// Writes, reads and compares the list of the files a package installed.
#include "vtupdater/install/InstalledFiles.h"

#include "vtupdater/install/DigestedLines.h"
#include "vtupdater/install/InstallRecord.h"
#include "vtutil/FileTools.h"
#include "vtutil/Logging.h"
#include "vtutil/PathRules.h"
#include "vtutil/storage/PathKind.h"

#include <Poco/DigestEngine.h>
#include <Poco/Exception.h>
#include <Poco/MD5Engine.h>
#include <Poco/NumberFormatter.h>
#include <Poco/NumberParser.h>
#include <Poco/String.h>

#include <algorithm>
#include <sstream>

namespace vt { namespace updater {

using vt::util::PathKind;
using vt::util::PathRules;

namespace {

// A list with another first line is refused by fromText, and read then gives none, so an
// installation finds no files to drop.
const char* const HEADER = "vantorel-installed 1";
const char* const FOLDER = ".lib/installed/";
const char* const SUFFIX = ".files";

// Throws the one exception type that read turns into "no list". Being noreturn, it lets callers go
// on below a check as if the check had passed.
[[noreturn]] void damaged(const std::string& why)
{
    throw Poco::DataFormatException("List of installed files damaged", why);
}

/// The rest of line after "key ", or throws when the line has another key.
std::string valueOf(const std::string& line, const std::string& key)
{
    if (line.compare(0, key.size() + 1, key + " ") != 0) damaged(line);
    return line.substr(key.size() + 1);
}

bool isHex(const std::string& text, std::size_t length)
{
    // Capitals are refused, which is why write lowers the CRC's digits.
    return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

bool byName(const InstalledFiles::File& a, const InstalledFiles::File& b)
{
    // Compares names byte by byte and nothing else. The sort in of, the search in find and the
    // order fromText demands must all agree on this.
    return a.name < b.name;
}

}

InstalledFiles InstalledFiles::of(const InstallRecord& record)
{
    InstalledFiles list;
    list.packageName = record.packageName;
    list.targetDir = record.targetDir;
    for (const auto& file : record.files)
    {
        // The list cannot hold its own digest. Skipping it also gives the same text whether of
        // runs before the list's entry joins the record or after, when a settling run writes the
        // list again.
        if (file.removes || file.listOfFiles) continue;
        list.files.push_back(File{file.name, file.size, file.crc32, file.md5});
    }
    list.files.insert(list.files.end(), record.unchanged.begin(), record.unchanged.end());
    // The record has its files in the order of their moves, with the check file last, but find
    // needs them by name.
    std::sort(list.files.begin(), list.files.end(), byName);
    return list;
}

std::string InstalledFiles::relativePath(const std::string& packageName)
{
    // "tools.zip" gives ".lib/installed/tools.zip.files". The name is not checked here.
    return FOLDER + packageName + SUFFIX;
}

void InstalledFiles::write(std::ostream& out) const
{
    DigestedLines lines(out);
    lines.line(HEADER);
    lines.line("package " + packageName);
    lines.line("target " + targetDir);
    for (const auto& file : files)
    {
        // The CRC is padded to 8 digits because fromText finds the fields after it by fixed
        // offsets: 48879 is written as "0000beef".
        lines.line("file " + std::to_string(file.size) + " " + Poco::toLower(Poco::NumberFormatter::formatHex(static_cast<unsigned>(file.crc32), 8)) + " "
             + file.md5.hex() + " " + file.name);
    }
    lines.finish();
}

std::string InstalledFiles::text() const
{
    std::ostringstream out;
    write(out);
    return out.str();
}

InstalledFiles InstalledFiles::fromText(const std::string& text)
{
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line != HEADER) throw Poco::DataFormatException("Not a list of installed files");
    InstalledFiles list;
    std::getline(in, line);
    list.packageName = valueOf(line, "package");
    std::getline(in, line);
    list.targetDir = valueOf(line, "target");
    // These two decide where files are later looked for and moved, so they are checked before any
    // file line is read.
    if (!PathRules::isPlainFileName(list.packageName) || !PathRules::isContainedRelativePath(list.targetDir))
    {
        damaged("it names paths outside its folders");
    }
    std::string::size_type digestAt = std::string::npos;
    std::string digest;
    while (std::getline(in, line))
    {
        if (line.compare(0, 7, "digest ") == 0)
        {
            // The start of the digest line: the position after its line break, less the line and
            // that break.
            digestAt = static_cast<std::string::size_type>(in.tellg()) - line.size() - 1;
            digest = line.substr(7);
            // eof is set when "end" was read without its line break, so a list that lost only its
            // final byte is refused too.
            if (!std::getline(in, line) || line != "end" || in.eof()) damaged("its last line is not whole");
            break;
        }
        // file <size> <crc32> <md5> <name>
        const std::string rest = valueOf(line, "file");
        const std::size_t sizeEnd = rest.find(' ');
        File file;
        // For the size "1234" sizeEnd is 4: the CRC starts at 5, the MD5 at 14 and the name at 47,
        // so the line needs at least 48 characters. Checking that first keeps the fixed offsets
        // below inside the text. A leading zero is refused, except for "0" itself, so each size
        // has one spelling.
        if (sizeEnd == std::string::npos || rest.size() < sizeEnd + 1 + 8 + 1 + 32 + 2
            || !Poco::NumberParser::tryParseUnsigned64(rest.substr(0, sizeEnd), file.size)
            || rest.find_first_not_of("0123456789") < sizeEnd || (sizeEnd > 1 && rest[0] == '0'))
        {
            damaged(line);
        }
        const std::string crc = rest.substr(sizeEnd + 1, 8);
        unsigned crcValue = 0;
        if (!isHex(crc, 8) || rest[sizeEnd + 9] != ' ' || !Poco::NumberParser::tryParseHex(crc, crcValue)
            || !file.md5.parseHex(rest.substr(sizeEnd + 10, 32)) || rest[sizeEnd + 42] != ' ')
        {
            damaged(line);
        }
        file.crc32 = static_cast<Poco::UInt32>(crcValue);
        file.name = rest.substr(sizeEnd + 43);
        // Each name must be greater than the one before, which refuses duplicates as well as a
        // wrong order and lets find search the list without sorting it.
        if (file.name.empty() || file.name.back() == '/' || !PathRules::isContainedRelativePath(file.name)
            || (!list.files.empty() && !(list.files.back().name < file.name)))
        {
            damaged(line);
        }
        list.files.push_back(file);
    }
    // The text ran out before a digest line, as when its writing was cut short.
    if (digestAt == std::string::npos) throw Poco::DataFormatException("List of installed files incomplete");
    Poco::MD5Engine engine;
    engine.update(text.data(), digestAt);
    if (!isHex(digest, 32) || Poco::DigestEngine::digestToHex(engine.digest()) != digest) damaged("its digest does not match");
    if (in.peek() != std::char_traits<char>::eof()) damaged("text after its end");
    return list;
}

std::optional<InstalledFiles> InstalledFiles::read(const std::string& path, const std::string& packageName)
{
    // A link is refused even when it leads to a good list.
    if (PathKind::isLink(path) || !PathKind::standsAsFile(path)) return std::nullopt;
    try
    {
        InstalledFiles list = fromText(vt::util::FileTools::readFile(path));
        // Thrown inside the try, so a list of another package is logged and ignored like a damaged
        // one. Exceptions of other types, such as a failed read, go on to the caller.
        if (list.packageName != packageName) damaged("it is the list of " + list.packageName);
        return list;
    }
    catch (const Poco::DataFormatException& e)
    {
        // Without a list nothing is removed: every file stays as it is.
        poco_warning_f2(vt::util::getLogger(), "Not using the list of installed files %s: %s", path, e.displayText());
        return std::nullopt;
    }
}

const InstalledFiles::File* InstalledFiles::find(const std::string& name) const
{
    // Only the name of this probe matters, since byName looks at nothing else. files must be in
    // byName order.
    const auto found = std::lower_bound(files.begin(), files.end(), File{name, 0, 0, FileDigest()}, byName);
    // lower_bound stops at the first name not less than the one sought, which may be a later one,
    // hence the comparison. The pointer leads into files and is good only while the list lives and
    // is unchanged.
    return found != files.end() && found->name == name ? &*found : nullptr;
}

std::deque<InstalledFiles::File> InstalledFiles::notIn(const InstalledFiles& newer) const
{
    std::deque<File> dropped;
    for (const auto& file : files)
    {
        // A file whose content changed but whose name stayed is not dropped: with a, b, c here and
        // a, c, d in newer, only b is returned.
        if (!newer.find(file.name)) dropped.push_back(file);
    }
    return dropped;
}

} }
