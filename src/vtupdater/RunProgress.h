#pragma once

#include "vtupdater/ProductPresence.h"
#include "vtupdater/UpdaterListener.h"
#include "vtutil/transport/DownloaderCallback.h"

#include <Poco/Clock.h>
#include <Poco/Types.h>

#include <string>

namespace vt { namespace updater {

/// How far a run has got, in percent of the bytes it is to fetch, told to the
/// listener; and the watch on the drive while they arrive: a transfer is the
/// callback of every transfer. Worker thread.
class RunProgress : public vt::util::DownloaderCallback
{
public:
    /// Watches productDir, whose identity it takes now.
    explicit RunProgress(const std::string& productDir);

    /// The listener must outlive the run; null means none.
    void setListener(UpdaterListener* listener);
    UpdaterListener* listener() const;
    /// The bytes the run is to fetch (the bar's whole), counted from none.
    void start(Poco::Int64 totalBytes);
    /// Adds bytes (fewer when negative) to the run's count and tells the
    /// listener the percentage.
    void count(Poco::Int64 bytes);
    /// Bytes fetched beyond the packages' own (their directories): they join
    /// the whole and the count alike.
    void countBeyond(Poco::Int64 bytes);
    /// Changes the bar's whole alone: a package of which only some bytes
    /// are fetched (fewer when negative), or all of it again.
    void changeWhole(Poco::Int64 bytes);
    /// A received chunk: counted. Throws Poco::FileNotFoundException, ending
    /// the transfer, once the product directory is gone (looked at once a second).
    void progress(int count) override;
    /// Whether the product directory is still the one the run started with.
    ProductPresence& product();

private:
    const std::string productDir;
    UpdaterListener* told = nullptr;
    Poco::Int64 totalBytes = 0;
    Poco::Int64 bytesDownloaded = 0;
    ProductPresence presence;
    /// When a transfer last looked for the product directory.
    Poco::Clock driveCheck;
};

} }
