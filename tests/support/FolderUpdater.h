#pragma once

#include "support/FolderSource.h"
#include "vtupdater/SoftwareUpdater.h"

#include <Poco/SharedPtr.h>

#include <map>
#include <string>

namespace vt { namespace test {

/// An update engine whose server is a local folder (FolderSource), with the
/// descriptor file name set.
class FolderUpdater: public vt::updater::SoftwareUpdater
{
public:
    FolderUpdater(const vt::util::ProductPaths& paths, const std::string& serverFolder);
    FolderUpdater(const vt::util::ProductPaths& paths, const Poco::SharedPtr<FolderSource>& source);

    Poco::SharedPtr<FolderSource> folder;
    /// How many times each package was asked for.
    std::map<std::string, int>& transfers;
};

} }
