// The descriptor's lines naming the packages a release retires.
#include "vtupdater/descriptor/RetiredPackages.h"

#include "vtutil/PathRules.h"

#include <sstream>

namespace vt { namespace updater {

// Finds and writes the descriptor lines that retire a package: of passes each line to nameIn and
// skips those that give an empty text.
const char* const RetiredPackages::LINE_PREFIX = "vtupdate-retired ";

std::string RetiredPackages::nameIn(const std::string& line)
{
    const std::string prefix = LINE_PREFIX;
    if (line.compare(0, prefix.size(), prefix) != 0) return "";
    std::string name = line.substr(prefix.size());
    // Cut before the check, so that a line ending in CR LF gives the same name as one ending in
    // LF.
    if (!name.empty() && name.back() == '\r') name.pop_back();
    return vt::util::PathRules::isPlainFileName(name) ? name : "";
}

std::set<std::string> RetiredPackages::of(const std::string& descriptor)
{
    std::set<std::string> names;
    std::istringstream lines(descriptor);
    std::string line;
    while (std::getline(lines, line))
    {
        const std::string name = nameIn(line);
        if (!name.empty()) names.insert(name);
    }
    return names;
}

std::string RetiredPackages::lineFor(const std::string& packageName)
{
    // The name is not checked and no line end is added.
    return LINE_PREFIX + packageName;
}

} }
