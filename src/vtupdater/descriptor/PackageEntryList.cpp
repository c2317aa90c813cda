// The signed list of a package's entries, and its line in the descriptor.
#include "vtupdater/descriptor/PackageEntryList.h"

#include "vtupdater/descriptor/PackageSha256.h"

#include <Poco/Exception.h>
#include <Poco/SHA2Engine.h>

#include <algorithm>
#include <cstdio>

namespace vt { namespace updater {

const char* const PackageEntryList::FILE_SUFFIX = ".entries";
const char* const PackageEntryList::FORMAT_LINE = "vtupdate-entries 1";
const char* const PackageEntryList::LINE_PREFIX = "vtupdate-entries ";

namespace {

/// Whether text is count lower-case hexadecimal digits.
bool isHex(const std::string& text, std::size_t count)
{
    // Upper-case digits are refused, so each digest has just one spelling and can be compared as
    // text.
    return text.size() == count
           && std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

/// The decimal without a leading zero (but "0") that fits 64 bits.
bool parseSize(const std::string& text, Poco::UInt64& value)
{
    // The largest 64-bit value, 18446744073709551615, has 20 digits, so anything longer cannot
    // fit.
    if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0')) return false;
    if (text.find_first_not_of("0123456789") != std::string::npos) return false;
    value = 0;
    for (const char c : text)
    {
        const Poco::UInt64 digit = static_cast<Poco::UInt64>(c - '0');
        // Tested before multiplying, as the product would wrap round. After 1844674407370955161 a
        // digit 5 passes, since (max - 5) / 10 is that same number; a digit 6 gives a limit one
        // lower and is refused.
        if (value > (~Poco::UInt64(0) - digit) / 10) return false;
        value = value * 10 + digit;
    }
    return true;
}

/// The next blank-separated field of line from at, which moves past its blank.
std::string field(const std::string& line, std::size_t& at)
{
    const std::size_t blank = line.find(' ', at);
    // Leaves at where it was; the empty text then fails the caller's check of that field.
    if (blank == std::string::npos) return "";
    const std::string text = line.substr(at, blank - at);
    at = blank + 1;
    return text;
}

// Reads one line of the form "sha256 md5 crc32 size name", with a single blank between fields: a
// second blank makes an empty field, which is refused. The number serves only the error message.
PackageEntryList::Entry parseEntry(const std::string& line, std::size_t number)
{
    const auto refuse = [number](const std::string& what) {
        throw Poco::DataFormatException("line " + std::to_string(number) + " of the entry list: " + what);
    };
    PackageEntryList::Entry entry;
    std::size_t at = 0;
    entry.sha256 = field(line, at);
    if (!isHex(entry.sha256, 64)) refuse("no SHA-256");
    entry.md5 = field(line, at);
    if (!isHex(entry.md5, 32)) refuse("no MD5");
    const std::string crc = field(line, at);
    if (!isHex(crc, 8)) refuse("no CRC-32");
    // Cannot throw or overflow, as the check above has made sure of exactly eight hexadecimal
    // digits.
    entry.crc32 = static_cast<Poco::UInt32>(std::stoul(crc, nullptr, 16));
    if (!parseSize(field(line, at), entry.size)) refuse("no size");
    // The name is the whole rest of the line, so it may contain blanks.
    entry.name = line.substr(at);
    if (entry.name.empty()) refuse("no name");
    // A list saved with CR LF line ends would otherwise give names that end in an invisible
    // character and match no entry.
    if (entry.name.find('\r') != std::string::npos) refuse("a carriage return");
    return entry;
}

}

PackageEntryList::PackageEntryList(std::vector<Entry> entries): list(std::move(entries))
{
    for (std::size_t i = 0; i < list.size(); ++i)
    {
        // The index holds positions in the list rather than pointers, so it stays right when the
        // object is copied or moved. A repeated name is refused because find() could answer only
        // one of the two.
        if (!byName.emplace(list[i].name, i).second)
            throw Poco::DataFormatException("the entry list names an entry twice", list[i].name);
    }
}

PackageEntryList PackageEntryList::parse(const std::string& text)
{
    if (text.size() > MAX_FILE_SIZE) throw Poco::DataFormatException("the entry list is too large");
    // The line end is part of the comparison, so that a first line ending in "10" does not pass
    // for format 1.
    const std::string format = std::string(FORMAT_LINE) + "\n";
    if (text.compare(0, format.size(), format) != 0)
        throw Poco::DataFormatException("the entry list does not start with \"" + std::string(FORMAT_LINE) + "\"");
    // With this settled, each search for a line end below finds one. A text of the format line
    // alone gives an empty list.
    if (text.back() != '\n') throw Poco::DataFormatException("the entry list's last line has no end");
    std::vector<Entry> entries;
    std::size_t number = 1;
    for (std::size_t at = format.size(); at < text.size();)
    {
        const std::size_t end = text.find('\n', at);
        entries.push_back(parseEntry(text.substr(at, end - at), ++number));
        at = end + 1;
    }
    return PackageEntryList(std::move(entries));
}

PackageEntryList PackageEntryList::parseSigned(const std::string& text, const std::string& signedSha256)
{
    // Compares the digest of the text exactly as it came, before any of it is parsed; an empty
    // signedSha256 therefore never matches.
    if (sha256Of(text) != signedSha256)
        throw Poco::DataFormatException("its list of entries is not the one the signed descriptor gives");
    return parse(text);
}

std::string PackageEntryList::text() const
{
    std::string text = std::string(FORMAT_LINE) + "\n";
    for (const auto& entry : list)
    {
        // Eight digits and the terminating zero. Leading zeros are kept because parseEntry()
        // insists on eight: 0x1a2b is written as 00001a2b.
        char crc[9];
        std::snprintf(crc, sizeof(crc), "%08x", static_cast<unsigned>(entry.crc32));
        text += entry.sha256 + " " + entry.md5 + " " + crc + " "
                + std::to_string(entry.size) + " " + entry.name + "\n";
    }
    return text;
}

const std::vector<PackageEntryList::Entry>& PackageEntryList::entries() const
{
    return list;
}

const PackageEntryList::Entry* PackageEntryList::find(const std::string& name) const
{
    const auto found = byName.find(name);
    // The pointer leads into this object's own list, so it must not be used after the object is
    // gone.
    return found == byName.end() ? nullptr : &list[found->second];
}

std::map<std::string, std::string> PackageEntryList::digestsIn(const std::string& descriptor)
{
    return PackageSha256::of(descriptor, LINE_PREFIX);
}

std::string PackageEntryList::withLines(const std::string& descriptor, const std::map<std::string, std::string>& digests)
{
    return PackageSha256::withLines(descriptor, LINE_PREFIX, digests);
}

std::string PackageEntryList::sha256Of(const std::string& bytes)
{
    Poco::SHA2Engine engine(Poco::SHA2Engine::SHA_256);
    engine.update(bytes);
    // Gives 64 lower-case digits, the same form that parseEntry() asks of an entry's SHA-256.
    return Poco::DigestEngine::digestToHex(engine.digest());
}

} }
