#pragma once

#include "vtupdater/UpdateSource.h"

#include <atomic>
#include <functional>
#include <map>
#include <string>

namespace vt { namespace test {

/// An update source that serves a local folder: the descriptor is read from
/// it, and each package is written into the engine's IncomingPackage in
/// chunks of 4096 bytes, as the network source does.
class FolderSource : public vt::updater::UpdateSource
{
public:
    explicit FolderSource(const std::string& serverFolder);

    void locate() override;
    vt::updater::UpdateInfo* readUpdateInfo(const std::string& fileName) override;
    /// Counts the transfer, runs beforeFetch, then copies the package while
    /// not cancelled, reporting every chunk. A missing package leaves no file.
    void downloadPackage(const std::string& packageName, vt::updater::IncomingPackage& incoming) override;
    void cancel() override;

    /// How many times each package was asked for.
    std::map<std::string, int> transfers;
    /// Called with the package's name before each transfer, if set.
    std::function<void(const std::string&)> beforeFetch;

private:
    std::string server;
    std::atomic<bool> cancelled{false};
};

} }
