#pragma once

#include <Poco/Types.h>

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace vt { namespace updater {

/// The signed list of a package's entries: a file "<package name>.entries"
/// beside the package, whose first line "vtupdate-entries 1" names the
/// format, then one line per entry in the order of the package's directory:
/// "<SHA-256> <MD5> <CRC-32> <unpacked size> <name>" (64, 32 and 8
/// lower-case hexadecimal digits, a decimal, the name last, so that it may
/// hold blanks). A signed descriptor binds it by its SHA-256 in a line
/// "vtupdate-entries <package name> <SHA-256 of the file>", which descriptor
/// readers drop as a line of the wrong field count. With it a keyed program
/// may fetch only the changed entries: every entry's bytes are bound by its
/// SHA-256 through the signature, as a whole package is by its own.
class PackageEntryList
{
public:
    struct Entry
    {
        std::string sha256;     ///< of the unpacked bytes
        std::string md5;        ///< of the unpacked bytes
        Poco::UInt32 crc32 = 0;
        Poco::UInt64 size = 0;  ///< unpacked
        std::string name;       ///< as the directory stores it; a folder's ends in "/"
    };

    /// Appended to the package's name (and address) for the list's.
    static const char* const FILE_SUFFIX;
    /// The list's first line, without its line end.
    static const char* const FORMAT_LINE;
    /// The start of a descriptor's line for a list, with its blank.
    static const char* const LINE_PREFIX;
    /// The longest list read: a package of some 100,000 entries.
    static constexpr std::size_t MAX_FILE_SIZE = 16 * 1024 * 1024;

    explicit PackageEntryList(std::vector<Entry> entries);

    /// The list in text, strictly: the format line, then each entry's line,
    /// each ending in "\n", nothing else, no name twice, at most
    /// MAX_FILE_SIZE bytes. Throws Poco::DataFormatException naming the
    /// first fault.
    static PackageEntryList parse(const std::string& text);
    /// The same, once text's SHA-256 is signedSha256; throws
    /// Poco::DataFormatException when it is not.
    static PackageEntryList parseSigned(const std::string& text, const std::string& signedSha256);
    /// The file's text, as parse reads it.
    std::string text() const;

    const std::vector<Entry>& entries() const;
    /// The entry of that name, or null.
    const Entry* find(const std::string& name) const;

    /// The lists' SHA-256 of each package by its name, from a descriptor's
    /// lines (see PackageSha256). Never throws.
    static std::map<std::string, std::string> digestsIn(const std::string& descriptor);
    /// The descriptor without any such line, then one for each package of digests.
    static std::string withLines(const std::string& descriptor, const std::map<std::string, std::string>& digests);
    /// The SHA-256 of bytes, in lower-case hexadecimal digits.
    static std::string sha256Of(const std::string& bytes);

private:
    std::vector<Entry> list;
    /// Places in list by name.
    std::map<std::string, std::size_t> byName;
};

} }
