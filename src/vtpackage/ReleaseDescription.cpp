// Reads the maker's description of a release.
#include "vtpackage/ReleaseDescription.h"

#include "vtutil/FileUtils.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/FileStream.h>
#include <Poco/Format.h>
#include <Poco/Path.h>
#include <Poco/String.h>
#include <Poco/UTF8String.h>

#include <map>

namespace vt { namespace package {

namespace {

[[noreturn]] void refuse(const std::string& file, int line, const std::string& problem)
{
    throw Poco::DataFormatException(Poco::format("%s line %d: %s", file, line, problem));
}

// Runs once a block has ended, so it reports the block's own "package" line and not the line where
// the gap came to light.
void requireComplete(const std::string& file, const ReleaseDescription::Package& package)
{
    if (package.folder.empty()) refuse(file, package.line, "package " + package.name + " has no folder");
    if (package.options.checkFile.empty()) refuse(file, package.line, "package " + package.name + " has no check-file");
}

}

// Parses line by line into the last element of packages. Blocks have no end mark: the next
// "package" line or the end of the file closes one, and requireComplete runs at both places.
std::vector<ReleaseDescription::Package> ReleaseDescription::read(const std::string& file)
{
    // A directory could be opened for reading too and would then look like an empty description,
    // so it is turned away here.
    if (!Poco::File(file).exists() || !Poco::File(file).isFile()) throw Poco::FileNotFoundException(file);
    // Made absolute so that relative package folders hang on the description's place and not on
    // the current directory.
    const std::string base = Poco::Path(Poco::Path(file).absolute()).parent().toString();
    Poco::FileInputStream in(file, std::ios::in);

    std::vector<Package> packages;
    /// Package names by their case-folded form, with the line of each.
    std::map<std::string, int> names;
    std::string text;
    int number = 0;
    while (std::getline(in, text))
    {
        ++number;
        // Trimming also takes off the carriage return of a file with Windows line ends.
        const std::string line = Poco::trim(text);
        if (line.empty() || line[0] == '#') continue;
        const std::size_t blank = line.find_first_of(" \t");
        const std::string key = line.substr(0, blank);
        const std::string value = blank == std::string::npos ? "" : Poco::trim(line.substr(blank));

        if (key == "package")
        {
            if (value.empty()) refuse(file, number, "package needs a name");
            if (!packages.empty()) requireComplete(file, packages.back());
            const auto added = names.emplace(Poco::UTF8::toLower(value), number);
            if (!added.second)
                refuse(file, number, Poco::format("package %s has the name of the package of line %d", value,
                                                  added.first->second));
            packages.emplace_back();
            packages.back().name = value;
            packages.back().line = number;
            continue;
        }
        if (packages.empty()) refuse(file, number, "\"" + key + "\" before the first \"package\" line");
        // Taken anew for each line, since emplace_back may move the elements and leave an older
        // reference dangling.
        Package& package = packages.back();
        if (key == "critical")
        {
            // A bare "critical" has an empty value and counts as true.
            if (value.empty() || value == "true") package.options.critical = true;
            else if (value == "false") package.options.critical = false;
            else refuse(file, number, "critical is \"true\" or \"false\", not " + value);
            continue;
        }
        // The four text keys share the check for a missing value and the assignment below; only
        // "folder" is resolved against base, where an absolute path stays as it is.
        std::string* field = nullptr;
        if (key == "folder") field = &package.folder;
        else if (key == "check-file") field = &package.options.checkFile;
        else if (key == "target-dir") field = &package.options.targetDir;
        else if (key == "note") field = &package.options.note;
        else refuse(file, number, "unknown key \"" + key + "\"");
        if (value.empty()) refuse(file, number, key + " needs a value");
        *field = key == "folder" ? Poco::Path(base).resolve(Poco::Path(value)).toString() : value;
    }
    if (packages.empty()) throw Poco::DataFormatException(file + " describes no package");
    requireComplete(file, packages.back());
    return packages;
}

} }
