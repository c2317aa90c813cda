/*
 * Judges paths by their text alone, either by looking for forbidden parts or by comparing
 * normalised components.
 */
#include "vtutil/PathRules.h"

#include <Poco/Path.h>
#include <Poco/StringTokenizer.h>

namespace vt { namespace util {

bool PathRules::isPlainFileName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

bool PathRules::isContainedRelativePath(const std::string& path)
{
    if (!path.empty() && path[0] == '/') return false;
    const Poco::StringTokenizer components(path, "/");
    for (const auto& component : components)
    {
        // Only a whole ".." component is refused: "a..b" passes, while "a/../b" fails although it
        // would stay inside.
        if (component == "..") return false;
    }
    return true;
}

bool PathRules::isInsideFolder(const std::string& path, const std::string& folder)
{
    // Poco::Path drops "." and resolves ".." against the preceding component while parsing.
    Poco::Path inner(path);
    inner.makeAbsolute();
    inner.makeDirectory();
    Poco::Path outer(folder);
    outer.makeAbsolute();
    outer.makeDirectory();
    // As directories, both paths count their last name too. Whole names are compared, so "/a/bc"
    // is not inside "/a/b".
    if (inner.depth() < outer.depth()) return false;
    for (int i = 0; i < outer.depth(); ++i)
    {
        if (inner[i] != outer[i]) return false;
    }
    return true;
}

} }
