// Rules for outside names and the question whether a path stays inside a folder.
#include "vtutil/PathRules.h"

#include "vtutil/storage/PathKind.h"

#include <Poco/Exception.h>
#include <Poco/Path.h>
#include <Poco/StringTokenizer.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace vt { namespace util {

namespace {

/// Compares component by component, both taken as absolute folders.
bool startsWithFolder(Poco::Path inner, Poco::Path outer)
{
    inner.makeAbsolute();
    inner.makeDirectory();
    outer.makeAbsolute();
    outer.makeDirectory();
    if (inner.depth() < outer.depth()) return false;
    for (int i = 0; i < outer.depth(); ++i)
    {
        if (inner[i] != outer[i]) return false;
    }
    return true;
}

}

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

std::string PathRules::whyDrivesRefuse(const std::string& name)
{
    static const std::string notOnFat = "\\:*?\"<>|";
    for (const char c : name)
    {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) return "it holds a control character";
        if (notOnFat.find(c) != std::string::npos)
        {
            return "it holds one of \\ : * ? \" < > |, which FAT drives cannot hold";
        }
    }
    if (!name.empty() && (name.back() == '.' || name.back() == ' '))
    {
        return "it ends in a dot or a blank, which drives drop";
    }
    return "";
}

bool PathRules::isInsideFolder(const std::string& path, const std::string& folder)
{
    // Poco::Path drops "." and resolves ".." against the preceding component while parsing.
    return startsWithFolder(Poco::Path(path), Poco::Path(folder));
}

bool PathRules::resolvesInsideFolder(const std::string& path, const std::string& folder)
{
    char resolved[PATH_MAX];
    if (::realpath(folder.c_str(), resolved) == nullptr) return false;
    const Poco::Path outer(resolved);

    Poco::Path candidate(path);
    candidate.makeAbsolute();
    while (::realpath(candidate.toString().c_str(), resolved) == nullptr)
    {
        if (errno != ENOENT && errno != ENOTDIR) return false;
        if (candidate.depth() == 0 && candidate.getFileName().empty()) return false;
        candidate = candidate.parent();
    }
    return startsWithFolder(Poco::Path(resolved), outer);
}

void PathRules::requireInside(const std::string& path, const std::string& folder, const std::string& root)
{
    const bool folderThere = PathKind::present(folder);
    const bool inside = resolvesInsideFolder(folder, root)
                        && (folderThere ? resolvesInsideFolder(path, folder) : isInsideFolder(path, folder));
    if (!inside)
    {
        throw Poco::IllegalStateException("Refusing to touch a path outside " + folder, path);
    }
}

} }
