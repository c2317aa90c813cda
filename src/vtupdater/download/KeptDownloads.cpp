// Cuts what earlier downloads left to what is surely on the drive, before a run writes.
#include "vtupdater/download/KeptDownloads.h"

#include "vtupdater/PackageFolder.h"
#include "vtupdater/download/KeptPackage.h"
#include "vtutil/FileUtils.h"
#include "vtutil/Logging.h"
#include "vtutil/PathRules.h"
#include "vtutil/storage/PathKind.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/String.h>

#include <sys/stat.h>

#include <vector>

namespace vt { namespace updater {

using vt::util::FileOperations;
using vt::util::FileUtils;
using vt::util::PathKind;

namespace {

/// The name of a package's folder: its digest.
bool isDigest(const std::string& name)
{
    return name.size() == 32 && name.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

bool isRegularFile(const std::string& path)
{
    struct stat status = {};
    return ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

}

void KeptDownloads::trimAll(const vt::util::ProductPaths& paths, vt::util::FileOperations& files)
{
    try
    {
        if (!PathKind::isFolder(paths.tempDir)) return;
        vt::util::PathRules::requireInside(paths.tempDir, paths.tempDir, paths.productDir);
        std::vector<std::string> names;
        Poco::File(paths.tempDir).list(names);
        for (const auto& name : names)
        {
            if (!isDigest(name) || !PathKind::isFolder(FileUtils::join(paths.tempDir, name))) continue;
            // An installation under way relies on its package file, flushed before its record.
            if (PathKind::present(FileUtils::join(paths.tempDir, name + PackageFolder::RECORD_SUFFIX))) continue;
            trim(paths, files, name);
        }
    }
    catch (const Poco::Exception& e)
    {
        if (FileOperations::isReadOnlyDrive(e)) FileOperations::rethrowAsReadOnly(e);
        poco_warning_f2(vt::util::getLogger(), "Cannot tidy the kept downloads in %s: %s", paths.tempDir, e.displayText());
    }
}

void KeptDownloads::trim(const vt::util::ProductPaths& paths, vt::util::FileOperations& files, const std::string& name)
{
    const PackageFolder folder(paths, name, "");
    folder.requireInTemp(folder.path());
    std::vector<std::string> entries;
    Poco::File(folder.path()).list(entries);
    bool downloading = false;
    for (const auto& entry : entries)
    {
        // Only what the download writes: the package file beside its validator and record.
        const std::string path = FileUtils::join(folder.path(), entry);
        if (Poco::endsWith(entry, std::string(".kept"))) downloading = true;
        if (FileOperations::isUnfinishedFolder(entry) || !isRegularFile(path) || Poco::endsWith(entry, std::string(".validator"))
            || Poco::endsWith(entry, std::string(".kept")) || entry == PackageFolder::MOVED_ASIDE_MARK
            || entry == PackageFolder::ROLLING_BACK_MARK)
        {
            continue;
        }
        downloading = true;
        const PackageFolder package(paths, name, entry);
        KeptPackage(package.packageFile(), package.keptRecordFile()).trim(files, package.validatorFile());
    }
    // What was unpacked while the bytes arrived; the next download unpacks them again.
    if (downloading) files.deleteIfExists(folder.unpackFolder());
}

} }
