#pragma once

#include <map>
#include <string>

namespace vt { namespace updater {

/// The SHA-256 of each package, in lines "vtupdate-sha256 <package name>
/// <64 lower-case hexadecimal digits>" inside a signed descriptor's bytes.
/// The descriptor binds a package by its MD5 too, but MD5 collisions are
/// made at will today: under a signature, only a digest without known
/// collisions makes the signature as strong as it claims. Descriptor readers
/// drop these lines as lines of the wrong field count. No instances.
class PackageSha256
{
public:
    PackageSha256() = delete;

    /// The start of such a line, with its blank.
    static const char* const LINE_PREFIX;

    /// Each package's digest by its name, from the first well-formed line for
    /// that name (a final carriage return aside). Never throws.
    static std::map<std::string, std::string> of(const std::string& descriptor);
    /// The descriptor without any such line, then a line for each package of
    /// digests, in name order. Never throws.
    static std::string withLines(const std::string& descriptor, const std::map<std::string, std::string>& digests);
    /// The same for lines "<prefix><package name> <64 digits>" of another
    /// kind (PackageEntryList's), with prefix ending in its blank.
    static std::map<std::string, std::string> of(const std::string& descriptor, const std::string& prefix);
    static std::string withLines(const std::string& descriptor, const std::string& prefix,
                                 const std::map<std::string, std::string>& digests);
    /// Whether text is 64 lower-case hexadecimal digits.
    static bool isDigest(const std::string& text);
};

} }
