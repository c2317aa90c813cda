// The packages' SHA-256 lines of a signed descriptor.
#include "vtupdater/descriptor/PackageSha256.h"

#include <algorithm>
#include <sstream>

namespace vt { namespace updater {

const char* const PackageSha256::LINE_PREFIX = "vtupdate-sha256 ";

namespace {

const std::size_t DIGEST_LENGTH = 64;

/// Name and digest of a line that is one of ours.
bool parseLine(std::string line, const std::string& prefix, std::string& name, std::string& digest)
{
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.compare(0, prefix.size(), prefix) != 0) return false;
    // The digest is the last word; a package name may hold blanks.
    const std::string::size_type blank = line.rfind(' ');
    if (blank < prefix.size() + 1) return false;
    name = line.substr(prefix.size(), blank - prefix.size());
    digest = line.substr(blank + 1);
    return PackageSha256::isDigest(digest);
}

}

std::map<std::string, std::string> PackageSha256::of(const std::string& descriptor)
{
    return of(descriptor, LINE_PREFIX);
}

std::map<std::string, std::string> PackageSha256::of(const std::string& descriptor, const std::string& prefix)
{
    std::map<std::string, std::string> digests;
    std::istringstream lines(descriptor);
    std::string line;
    while (std::getline(lines, line))
    {
        std::string name, digest;
        if (parseLine(line, prefix, name, digest)) digests.emplace(name, digest);
    }
    return digests;
}

std::string PackageSha256::withLines(const std::string& descriptor, const std::map<std::string, std::string>& digests)
{
    return withLines(descriptor, LINE_PREFIX, digests);
}

std::string PackageSha256::withLines(const std::string& descriptor, const std::string& prefix,
                                     const std::map<std::string, std::string>& digests)
{
    std::string result;
    std::istringstream lines(descriptor);
    std::string line;
    while (std::getline(lines, line))
    {
        // Every earlier line of ours goes, well-formed or not: the new ones alone count.
        if (line.compare(0, prefix.size(), prefix) == 0) continue;
        result += line + "\n";
    }
    for (const auto& [name, digest] : digests) result += prefix + name + " " + digest + "\n";
    return result;
}

bool PackageSha256::isDigest(const std::string& text)
{
    return text.size() == DIGEST_LENGTH && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

} }
