#pragma once

#include "vtupdater/SoftwareUpdater.h"

#include <string>

namespace vt { namespace test {

/// An update engine whose server is a local folder: the descriptor and the
/// packages are copied from it.
class FolderUpdater: public vt::updater::SoftwareUpdater
{
public:
    FolderUpdater(const std::string& productDir, const std::string& serverFolder);

    vt::updater::UpdateInfo* readUpdateInfo(const std::string& fileName) override;
    void downloadPackage(const std::string& packageName, const std::string& localPath) override;

    using SoftwareUpdater::packagePath;

private:
    std::string server;
};

} }
