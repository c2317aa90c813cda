#pragma once

#include <set>
#include <string>

namespace vt { namespace updater {

/// The packages a release no longer holds and whose files drives remove:
/// lines "vtupdate-retired <package name>" in the descriptor. Descriptor
/// readers drop them as lines of the wrong field count, so a program that
/// does not know them keeps the files. A package the descriptor drops
/// without such a line keeps its files on every drive. No instances.
class RetiredPackages
{
public:
    RetiredPackages() = delete;

    /// The start of such a line, with its blank.
    static const char* const LINE_PREFIX;

    /// The package the line retires (a final carriage return aside), or an
    /// empty text when it is no such line or names no plain file name.
    static std::string nameIn(const std::string& line);
    /// The names of every such line of the descriptor. Never throws.
    static std::set<std::string> of(const std::string& descriptor);
    /// The line that retires the package.
    static std::string lineFor(const std::string& packageName);
};

} }
