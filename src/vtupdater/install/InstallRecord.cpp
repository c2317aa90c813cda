// Writes and reads the install record kept on the drive while files move.
#include "vtupdater/install/InstallRecord.h"

#include "vtupdater/install/DigestedLines.h"
#include "vtutil/PathRules.h"

#include <Poco/DigestEngine.h>
#include <Poco/Exception.h>
#include <Poco/MD5Engine.h>
#include <Poco/NumberParser.h>

#include <sstream>

namespace vt { namespace updater {

namespace {

/// The first form had no digest line; its records are still read.
const char* const HEADER_WITHOUT_DIGEST = "vantorel-install 1";
/// The second had no sizes, files removed or list of installed files.
const char* const HEADER_WITHOUT_SIZES = "vantorel-install 2";
/// The third had no partial package nor unchanged files.
const char* const HEADER_WITHOUT_PARTS = "vantorel-install 3";
// write puts this line first. fromText accepts it and the three older ones, and works out from it
// which fields the rest of the text must have, so a new field in the format needs a new header.
const char* const HEADER = "vantorel-install 4";

// The word for the file's kind, which setKind turns back into the three flags.
std::string kindOf(const InstallRecord::File& file)
{
    // removes is tested first because a removed file has replaces set as well and would otherwise
    // be written as "replace".
    const std::string kind = file.removes ? "remove" : file.replaces ? "replace" : "add";
    return file.listOfFiles ? kind + "-list" : kind;
}

/// Sets the file's kind from its word; false for an unknown one.
bool setKind(InstallRecord::File& file, std::string kind, bool withSizes)
{
    // "replace-list" has 12 characters: its last 5 are cut and "replace" is left for the tests
    // below. Without withSizes the suffix stays on, so the older forms refuse such a word, as they
    // do "remove".
    file.listOfFiles = withSizes && kind.size() > 5 && kind.compare(kind.size() - 5, 5, "-list") == 0;
    if (file.listOfFiles) kind.resize(kind.size() - 5);
    file.removes = withSizes && kind == "remove";
    // A removed file counts as replaced too, because its old file goes into the backup in the same
    // way. The return below therefore has only "add" left to accept.
    file.replaces = kind == "replace" || file.removes;
    return file.replaces || kind == "add";
}

// Lower-case digits only: an MD5 in capitals is refused.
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
    // A line break in a name would split its line in two, and a name ending in '/' stands for a
    // folder, not a file.
    return !name.empty() && name.back() != '/' && name.find('\n') == std::string::npos
           && vt::util::PathRules::isContainedRelativePath(name);
}

/// Takes a decimal number and the blank after it from the start of text.
bool takeNumber(std::string& text, Poco::UInt64& value)
{
    // With "4096 77 add a.txt", end is 4, value becomes 4096 and text is left as "77 add a.txt",
    // ready for the next call. The first character that is no digit must be that blank, so signs
    // are refused, and 20 digits are the most a 64-bit number can have. On failure text stays as
    // it was.
    const std::size_t end = text.find(' ');
    if (end == 0 || end == std::string::npos || end > 20 || text.find_first_not_of("0123456789") != end
        || !Poco::NumberParser::tryParseUnsigned64(text.substr(0, end), value))
    {
        return false;
    }
    text.erase(0, end + 1);
    return true;
}

/// The rest of line after "key ", or throws when the line has another key.
std::string valueOf(const std::string& line, const std::string& key)
{
    // The blank belongs to the comparison, so "packages x" does not pass for "package". An empty
    // value still needs its blank: "target " gives "".
    if (line.compare(0, key.size() + 1, key + " ") != 0) throw Poco::DataFormatException("Install record damaged", line);
    return line.substr(key.size() + 1);
}

/// A line "same MD5 SIZE CRC NAME": a file of the new version that stays as it is.
InstalledFiles::File unchangedFile(const std::string& line)
{
    std::string rest = line.substr(5);
    InstalledFiles::File file;
    Poco::UInt64 crc = 0;
    // 32 hex digits, a blank and at least one more character make 34. The length is tested first
    // so that rest[32] exists.
    if (rest.size() < 34 || rest[32] != ' ' || !file.md5.parseHex(rest.substr(0, 32)))
    {
        throw Poco::DataFormatException("Install record damaged", line);
    }
    rest.erase(0, 33);
    // takeNumber reads 64 bits, so a CRC above 32 bits is refused here; the cast below would
    // silently cut it. The name comes last and is all that remains, so it may hold blanks.
    if (!takeNumber(rest, file.size) || !takeNumber(rest, crc) || crc > 0xffffffffu || !isRelativeFileName(rest))
    {
        throw Poco::DataFormatException("Install record damaged", line);
    }
    file.crc32 = static_cast<Poco::UInt32>(crc);
    file.name = rest;
    return file;
}

}

void InstallRecord::write(std::ostream& out) const
{
    // The fields go out in the fixed order in which fromText reads them.
    DigestedLines lines(out);
    lines.line(HEADER);
    lines.line("package " + packageName);
    lines.line("folder " + packageMd5);
    lines.line("target " + targetDir);
    // Written even when partsMd5 is empty, since fromText demands this line in the current form.
    lines.line("parts " + partsMd5);
    for (const auto& file : files)
    {
        // The files keep their order, which is the order of the moves when a later run settles the
        // installation from this record.
        lines.line("file " + file.md5.hex() + " " + std::to_string(file.size) + " " + std::to_string(file.crc32) + " "
             + kindOf(file) + " " + file.name);
    }
    for (const auto& file : unchanged)
    {
        lines.line("same " + file.md5.hex() + " " + std::to_string(file.size) + " " + std::to_string(file.crc32) + " "
                   + file.name);
    }
    // Must come last: fromText takes a record in the current form without its closing lines as
    // incomplete.
    lines.finish();
}

InstallRecord InstallRecord::fromText(const std::string& text)
{
    std::istringstream in(text);
    std::string line;
    InstallRecord record;
    if (!std::getline(in, line)
        || (line != HEADER && line != HEADER_WITHOUT_PARTS && line != HEADER_WITHOUT_SIZES
            && line != HEADER_WITHOUT_DIGEST))
    {
        throw Poco::DataFormatException("Not an install record");
    }
    // Worked out now because line is overwritten by the next read.
    const bool digested = line != HEADER_WITHOUT_DIGEST;
    const bool withParts = line == HEADER;
    const bool withSizes = withParts || line == HEADER_WITHOUT_PARTS;
    // These reads need no check of their own. Past the end of the text, line is empty or still
    // holds the previous field, and valueOf throws for both.
    std::getline(in, line);
    record.packageName = valueOf(line, "package");
    std::getline(in, line);
    record.packageMd5 = valueOf(line, "folder");
    std::getline(in, line);
    record.targetDir = valueOf(line, "target");
    if (withParts)
    {
        std::getline(in, line);
        record.partsMd5 = valueOf(line, "parts");
        if (!record.partsMd5.empty() && !isDigest(record.partsMd5))
        {
            throw Poco::DataFormatException("Install record damaged", line);
        }
    }
    if (!vt::util::PathRules::isPlainFileName(record.packageName) || !isDigest(record.packageMd5)
        || !vt::util::PathRules::isContainedRelativePath(record.targetDir))
    {
        throw Poco::DataFormatException("Install record names paths outside its folders");
    }
    bool ended = false;
    // Stays npos until a digest line is seen, which the check after the loop relies on.
    std::string::size_type digestAt = std::string::npos;
    std::string digest;
    while (std::getline(in, line))
    {
        // A bare "end" completes only the first form. In the later ones digestAt is still npos
        // here, and the record is refused after the loop.
        if (line == "end")
        {
            ended = true;
            break;
        }
        if (digested && line.compare(0, 7, "digest ") == 0)
        {
            // tellg stands just after the line break. If it gives 340 and the line has 39
            // characters, the digest line starts at 340 - 39 - 1 = 300, so the digest covers the
            // first 300 bytes. Without a line break tellg fails, but so does the next read, and
            // the record is refused before digestAt is used.
            digestAt = static_cast<std::string::size_type>(in.tellg()) - line.size() - 1;
            digest = line.substr(7);
            if (!std::getline(in, line) || line != "end") throw Poco::DataFormatException("Install record damaged", line);
            ended = true;
            break;
        }
        if (withParts && line.compare(0, 5, "same ") == 0)
        {
            record.unchanged.push_back(unchangedFile(line));
            continue;
        }
        // Any other line must be a "file" line; valueOf throws for the rest, including "same"
        // lines in an older form.
        std::string rest = valueOf(line, "file");
        if (rest.size() < 34 || rest[32] != ' ') throw Poco::DataFormatException("Install record damaged", line);
        File file{"", FileDigest(), false};
        if (!file.md5.parseHex(rest.substr(0, 32))) throw Poco::DataFormatException("Install record damaged", line);
        rest.erase(0, 33);
        if (withSizes && !takeNumber(rest, file.size)) throw Poco::DataFormatException("Install record damaged", line);
        // Records of the older forms have neither number, so size and CRC stay 0 for their files.
        Poco::UInt64 crc = 0;
        if (withSizes && (!takeNumber(rest, crc) || crc > 0xffffffffu))
        {
            throw Poco::DataFormatException("Install record damaged", line);
        }
        file.crc32 = static_cast<Poco::UInt32>(crc);
        const std::size_t kindEnd = rest.find(' ');
        if (kindEnd == std::string::npos || !setKind(file, rest.substr(0, kindEnd), withSizes))
        {
            throw Poco::DataFormatException("Install record damaged", line);
        }
        file.name = rest.substr(kindEnd + 1);
        if (!isRelativeFileName(file.name)) throw Poco::DataFormatException("Install record damaged", line);
        record.files.push_back(file);
    }
    // A record without its last line was never completed, so nothing has moved.
    if (!ended || (digested && digestAt == std::string::npos)) throw Poco::DataFormatException("Install record incomplete");
    if (digested)
    {
        Poco::MD5Engine engine;
        // Hashes the text as it was read, header and line breaks included, up to the digest line.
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
