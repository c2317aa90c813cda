// Builds an update package from a folder of product files.
#include "vtpackage/PackageBuilder.h"

#include "vtpackage/EntryCompression.h"
#include "vtpackage/EntryModes.h"

#include "vtupdater/unpack/ZipRecords.h"
#include "vtutil/Constants.h"
#include "vtutil/FileTools.h"
#include "vtutil/FileUtils.h"
#include "vtutil/PathRules.h"

#include <Poco/DateTime.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/FileStream.h>
#include <Poco/Format.h>
#include <Poco/Path.h>
#include <Poco/String.h>
#include <Poco/UTF8String.h>
#include <Poco/Zip/Compress.h>

#include <algorithm>
#include <climits>
#include <map>
#include <sstream>
#include <vector>

namespace vt { namespace package {

using vt::util::FileTools;
using vt::util::FileUtils;
using vt::util::PathRules;

namespace {

/// The descriptor reader splits at ":" and trims every field: a field must survive both unchanged.
void requireField(const std::string& what, const std::string& value)
{
    if (value.find_first_of(":\r\n") != std::string::npos || Poco::trim(value) != value)
    {
        throw Poco::InvalidArgumentException(
            what + " must not contain \":\" (it separates the descriptor's fields), line breaks or blanks at its ends",
            value);
    }
}

void requireRelativePath(const std::string& what, const std::string& value)
{
    requireField(what, value);
    if (!PathRules::isContainedRelativePath(value))
    {
        throw Poco::InvalidArgumentException(what + " must be a relative path without \"..\"", value);
    }
}

/// The entry names of a package by their case-folded form: FAT drives hold
/// names that differ only in case as one.
using FoldedNames = std::map<std::string, std::string>;

/// Refuses an entry (name is its last component) that the program's package
/// reader would refuse, or that some drive could not hold.
void requireUsableName(const std::string& entryName, const std::string& name, const std::string& path,
                       FoldedNames& taken)
{
    if (!vt::updater::zip::isSafeName(entryName))
    {
        throw Poco::InvalidArgumentException("The program refuses this name in a package", path);
    }
    const std::string problem = PathRules::whyDrivesRefuse(name);
    if (!problem.empty()) throw Poco::InvalidArgumentException("Not a name every drive can hold, " + problem, path);
    const auto added = taken.emplace(Poco::UTF8::toLower(entryName), entryName);
    if (!added.second)
    {
        throw Poco::InvalidArgumentException("Names that differ only in case are one name on FAT drives",
                                             added.first->second + " and " + entryName);
    }
}

/// Every entry carries this time instead of its file's, so that an unchanged
/// folder gives the same bytes whenever it is packed (a fresh checkout sets
/// new times): drives then fetch nothing new. The program never uses the times.
const Poco::DateTime ENTRY_TIME(2000, 1, 1);

/// Adds the entries below folder (named relative to the package root) in name order.
void addFolder(Poco::Zip::Compress& zip, const std::string& folder, const std::string& relative, FoldedNames& taken)
{
    std::vector<std::string> names;
    Poco::File(folder).list(names);
    std::sort(names.begin(), names.end());
    for (const auto& name : names)
    {
        const std::string path = FileUtils::join(folder, name);
        const std::string entryName = relative.empty() ? name : relative + "/" + name;
        Poco::File file(path);
        if (file.isLink())
        {
            throw Poco::InvalidArgumentException("Symbolic links cannot be packaged", path);
        }
        if (file.isFile() && Poco::endsWith(name, std::string(MD5_SUFFIX)))
        {
            throw Poco::InvalidArgumentException(
                Poco::format("Names ending in \"%s\" are reserved for digests", std::string(MD5_SUFFIX)), path);
        }
        requireUsableName(entryName, name, path, taken);
        if (file.isDirectory())
        {
            zip.addDirectory(Poco::Path::forDirectory(entryName), ENTRY_TIME);
            addFolder(zip, path, entryName, taken);
        }
        else if (file.isFile())
        {
            requireUsableName(entryName + MD5_SUFFIX, name + MD5_SUFFIX, path + MD5_SUFFIX, taken);
            Poco::FileInputStream content(path, std::ios::in | std::ios::binary);
            zip.addFile(content, ENTRY_TIME, Poco::Path(entryName),
                        EntryCompression::methodFor(path, zip.getStoreExtensions()), Poco::Zip::ZipCommon::CL_NORMAL);
            const std::string md5 = FileTools::md5OfFile(path);
            std::istringstream digest(md5);
            zip.addFile(digest, ENTRY_TIME, Poco::Path(entryName + MD5_SUFFIX), EntryCompression::methodForBytes(md5),
                        Poco::Zip::ZipCommon::CL_NORMAL);
        }
        else
        {
            throw Poco::InvalidArgumentException("Only regular files and folders can be packaged", path);
        }
    }
}

/// Whether a file below folder comes near 4 GiB, where an entry's 32-bit sizes end.
bool holdsAFileNear4Gib(const std::string& folder)
{
    const Poco::File::FileSize near = 0xFFFFFFFFULL - (1ULL << 20);
    std::vector<std::string> names;
    Poco::File(folder).list(names);
    for (const auto& name : names)
    {
        const Poco::File file(FileUtils::join(folder, name));
        if (file.isLink()) continue;
        if (file.isDirectory() && holdsAFileNear4Gib(file.path())) return true;
        if (file.isFile() && file.getSize() >= near) return true;
    }
    return false;
}

void writeArchive(const std::string& sourceFolder, const std::string& outputFile)
{
    Poco::FileOutputStream out(outputFile, std::ios::binary | std::ios::trunc);
    // Without it the library gives a large entry's local header the sizes'
    // "see the zip64 field" mark and no zip64 field: a reader that unpacks
    // as the bytes arrive, as drives do, cannot take such a header.
    Poco::Zip::Compress zip(out, true, holdsAFileNear4Gib(sourceFolder));
    FoldedNames taken;
    addFolder(zip, sourceFolder, "", taken);
    zip.close();
    out.close();
    if (!out.good()) throw Poco::WriteFileException(outputFile);
}

}

std::vector<std::string> PackageBuilder::filesFat32CannotHold(const std::string& sourceFolder)
{
    const Poco::File::FileSize fat32Limit = 0xFFFFFFFFULL;
    std::vector<std::string> found;
    std::vector<std::string> pending = {""};
    while (!pending.empty())
    {
        const std::string relative = pending.back();
        pending.pop_back();
        std::vector<std::string> names;
        Poco::File(relative.empty() ? sourceFolder : FileUtils::join(sourceFolder, relative)).list(names);
        std::sort(names.begin(), names.end());
        for (const auto& name : names)
        {
            const std::string entry = relative.empty() ? name : relative + "/" + name;
            const Poco::File file(FileUtils::join(sourceFolder, entry));
            if (file.isLink()) continue;
            if (file.isDirectory()) pending.push_back(entry);
            else if (file.isFile() && file.getSize() > fat32Limit) found.push_back(entry);
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

std::string PackageBuilder::build(const std::string& sourceFolder, const std::string& outputFile,
                                  const Options& options)
{
    const Poco::File source(sourceFolder);
    if (!source.exists() || !source.isDirectory())
    {
        throw Poco::InvalidArgumentException("Not a folder", sourceFolder);
    }
    if (options.checkFile.empty()) throw Poco::InvalidArgumentException("A check file is required");
    requireRelativePath("The check file", options.checkFile);
    requireRelativePath("The target directory", options.targetDir);
    requireField("The note", options.note);

    const std::string checkPath = FileUtils::join(sourceFolder, options.checkFile);
    const Poco::File check(checkPath);
    if (!check.exists() || check.isLink() || !check.isFile())
    {
        throw Poco::InvalidArgumentException("The check file is not a regular file inside the folder", checkPath);
    }

    const std::string packageName = Poco::Path(outputFile).getFileName();
    if (!PathRules::isPlainFileName(packageName)) throw Poco::InvalidArgumentException("Not a file name", outputFile);
    requireField("The package name", packageName);
    const std::string problem = PathRules::whyDrivesRefuse(packageName);
    if (!problem.empty()) throw Poco::InvalidArgumentException("Not a name every drive can hold, " + problem, outputFile);
    if (PathRules::isInsideFolder(outputFile, sourceFolder))
    {
        throw Poco::InvalidArgumentException("The package must not be written inside the folder it packages", outputFile);
    }

    // Written beside the output and renamed at the end, so that a failure
    // leaves neither a partial package nor a damaged earlier one.
    Poco::File partial(outputFile + ".part");
    try
    {
        writeArchive(sourceFolder, partial.path());
        EntryModes::record(partial.path(), sourceFolder);
        partial.renameTo(outputFile);
    }
    catch (...)
    {
        if (partial.exists()) partial.remove(false);
        throw;
    }
    const Poco::File output(outputFile);

    return Poco::format("%s:%s:%s:%s:%s:%s:%s:%s", packageName, FileTools::md5OfFile(outputFile),
                        options.checkFile, FileTools::md5OfFile(checkPath), options.targetDir,
                        std::to_string(output.getSize()), options.note,
                        std::string(options.critical ? "true" : "false"));
}

} }
