// Parses the update descriptor and its lines.
#include "vtupdater/descriptor/UpdateInfo.h"

#include "vtupdater/descriptor/RetiredPackages.h"
#include "vtutil/Logging.h"
#include "vtutil/PathRules.h"

#include <Poco/Exception.h>
#include <Poco/NumberParser.h>
#include <Poco/String.h>
#include <Poco/StringTokenizer.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace vt { namespace updater {

namespace {

// Turns a descriptor's text into the packages to install and the set to retire. read takes each
// non-empty line, keeps the name from a retiring line and hands the others to addEntry, where an
// UpdateEntry parses and checks itself and is kept only if valid. The members for signed data stay
// empty here.
const std::size_t FIELD_COUNT = 8;
const std::size_t DIGEST_LENGTH = 32;

bool isHexDigest(const std::string& text)
{
    return text.size() == DIGEST_LENGTH
        && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

/// The fields become file names and paths on the drive: refuse any that
/// would reach outside the folders they are meant for.
void checkPaths(const UpdateEntry& entry)
{
    using vt::util::PathRules;
    if (!isHexDigest(entry.packageMd5))
        throw Poco::DataFormatException("package digest is not 32 hexadecimal digits", entry.packageMd5);
    if (!PathRules::isPlainFileName(entry.packageName))
        throw Poco::DataFormatException("package name is not a plain file name", entry.packageName);
    if (!PathRules::isContainedRelativePath(entry.targetDir))
        throw Poco::DataFormatException("target directory leaves the product directory", entry.targetDir);
    if (!PathRules::isContainedRelativePath(entry.checkFile))
        throw Poco::DataFormatException("check file leaves the target directory", entry.checkFile);
}

}

UpdateEntry::UpdateEntry(const std::string& line)
{
    try
    {
        const Poco::StringTokenizer fields(line, ":", Poco::StringTokenizer::TOK_TRIM);
        // Empty fields count too, so a line may leave its target directory blank and still have
        // eight. Trimming also takes a carriage return off the last field.
        if (fields.count() != FIELD_COUNT) return;
        packageName = fields[0];
        // A digest in upper case is the same digest: kept as the lower case
        // that the drive's own digests and folder names use.
        packageMd5 = Poco::toLower(fields[1]);
        checkFile = fields[2];
        checkMd5 = Poco::toLower(fields[3]);
        targetDir = fields[4];
        // Commas may group thousands, so "1,234" is 1234; text that is no integer throws and ends
        // in the catch below.
        size = Poco::NumberParser::parse64(fields[5], ',');
        critical = fields[7] == "true";
        checkPaths(*this);
        // Set last: a throw above leaves the entry partly filled but invalid, and addEntry then
        // discards it.
        valid = true;
    }
    catch (const Poco::Exception& e)
    {
        poco_warning_f1(vt::util::getLogger(), "Exception parsing UpdateEntry: %s", e.displayText());
    }
}

UpdateInfo::UpdateInfo() = default;

UpdateInfo::~UpdateInfo() = default;

void UpdateInfo::addEntry(const std::string& line)
{
    Poco::SharedPtr<UpdateEntry> entry(new UpdateEntry(line));
    if (entry->valid) entries.push_back(entry);
}

UpdateInfo* UpdateInfo::read(std::istream& in)
{
    std::unique_ptr<UpdateInfo> info(new UpdateInfo);
    std::string line;
    while (std::getline(in, line, '\n'))
    {
        if (line.empty()) continue;
        // A retiring line whose name is refused gives an empty text too and goes on to addEntry,
        // where the field count normally drops it.
        const std::string retired = RetiredPackages::nameIn(line);
        if (!retired.empty()) info->retired.insert(retired);
        else info->addEntry(line);
    }
    return info.release();
}

} }
