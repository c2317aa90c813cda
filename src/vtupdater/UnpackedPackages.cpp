// What the download phase unpacked, handed to the install phase.
#include "vtupdater/UnpackedPackages.h"

#include "vtupdater/unpack/OnePassReader.h"

#include <Poco/Exception.h>

namespace vt { namespace updater {

UnpackedPackages::UnpackedPackages(vt::util::FileOperations& files, const std::atomic<bool>& cancelled):
    files(files),
    cancelled(cancelled)
{
}

void UnpackedPackages::keep(const std::string& packageMd5, UnpackResult unpacked)
{
    // A second outcome for the same digest replaces the first.
    kept[packageMd5] = std::move(unpacked);
}

UnpackResult UnpackedPackages::take(const PackageFolder& folder, const std::string& packageMd5)
{
    const auto found = kept.find(packageMd5);
    if (found == kept.end()) return unpack(folder);
    // Moved out and erased, so an outcome is handed over once: with one package for two target
    // folders, the first call gets the kept outcome and the second unpacks the file again.
    UnpackResult unpacked = std::move(found->second);
    kept.erase(found);
    return unpacked;
}

void UnpackedPackages::drop(const std::string& packageMd5)
{
    kept.erase(packageMd5);
}

UnpackResult UnpackedPackages::unpack(const PackageFolder& folder)
{
    try
    {
        const std::string unpackFolder = folder.unpackFolder();
        // Has to come before the deletion, which would otherwise run on a folder not yet checked.
        folder.requireInTemp(unpackFolder);
        // Emptied first, so that no file of an earlier unpacking is taken for one of this package.
        files.deleteIfExists(unpackFolder);
        files.makeFolders(unpackFolder);
        OnePassReader package(folder.packageFile(), unpackFolder, files);
        if (package.readPackageFile(cancelled).empty())
        {
            // Also reached after a cancel; the handler below turns it into a problem of the
            // outcome.
            throw Poco::ReadFileException("Cannot read the package", folder.packageFile());
        }
        return package.verifyUnpackedFiles(cancelled);
    }
    catch (const Poco::Exception& e)
    {
        UnpackResult failed;
        failed.problems.push_back("Error when unpacking the update: " + e.displayText());
        return failed;
    }
}

} }
