#pragma once

#include "vtupdater/SoftwareUpdater.h"

#include <map>
#include <string>

namespace vt { namespace test {

/// An update engine whose server is a local folder: the descriptor and the
/// packages are copied from it, the packages in chunks of 4096 bytes like
/// the network transfer.
class FolderUpdater: public vt::updater::SoftwareUpdater
{
public:
    FolderUpdater(const vt::util::ProductPaths& paths, const std::string& serverFolder);

    vt::updater::UpdateInfo* readUpdateInfo(const std::string& fileName) override;
    /// Counts the transfer, then copies the package while not cancelled,
    /// reporting every chunk to progress(). A missing package leaves no file.
    void downloadPackage(const std::string& packageName, const std::string& localPath) override;

    using SoftwareUpdater::createBackup;
    using SoftwareUpdater::packagePath;

    /// How many times each package was asked for.
    std::map<std::string, int> transfers;

private:
    std::string server;
};

} }
