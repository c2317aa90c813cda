#pragma once

#include "vtpackage/PackageBuilder.h"

#include <map>
#include <string>

namespace vt { namespace test {

/// Relative path to content; a path ending in "/" is an empty folder.
using FileTree = std::map<std::string, std::string>;

/// Writes the tree below folder, creating folders as needed. Throws Poco::Exception.
void writeTree(const std::string& folder, const FileTree& tree);
/// Removes the file, or the folder with everything in it, if it exists.
/// Throws Poco::Exception.
void removeTree(const std::string& path);

/// A package built by the packaging tool's code.
struct TestPackage
{
    std::string file;  ///< the zip archive
    std::string line;  ///< its descriptor line
    std::string md5;   ///< the archive's digest
};

/// Builds the package named packageName into outputFolder from the tree
/// (written to a scratch folder first) with PackageBuilder.
TestPackage buildPackage(const std::string& outputFolder, const std::string& packageName, const FileTree& tree,
                         const vt::package::PackageBuilder::Options& options);

/// Writes an archive's bytes (zipBytes, or anything else a test serves) as
/// packageName into outputFolder, with the descriptor line that announces it
/// (installing into targetDir, check file checkFile with digest checkMd5, no
/// note, not critical). Throws Poco::Exception.
TestPackage publishArchive(const std::string& outputFolder, const std::string& packageName, const std::string& bytes,
                           const std::string& checkFile, const std::string& checkMd5, const std::string& targetDir = "");

/// The descriptor line with one of its eight fields (1-based) replaced.
std::string withField(const std::string& line, std::size_t field, const std::string& value);

/// The MD5 of a text as 32 lower-case hexadecimal digits.
std::string md5Of(const std::string& text);
/// SHA-256 of text as 64 lower-case hexadecimal digits.
std::string sha256Of(const std::string& text);

/// size bytes that do not compress, so that a package of them is as big as
/// they are; the same bytes for the same size and seed, others for another seed.
std::string noise(std::size_t size, unsigned seed = 0);

} }
