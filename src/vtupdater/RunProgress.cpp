// The run's percentage for the dialog, and the watch for a pulled drive during transfers.
#include "vtupdater/RunProgress.h"

#include "vtutil/Logging.h"

#include <Poco/Exception.h>

#include <algorithm>
#include <climits>

namespace vt { namespace updater {

namespace {

/// How often a transfer looks whether the product directory is still there.
const Poco::Clock::ClockDiff DRIVE_CHECK_INTERVAL_US = 1000000;

}

RunProgress::RunProgress(const std::string& productDir):
    productDir(productDir),
    presence(productDir)
{
}

void RunProgress::setListener(UpdaterListener* listener)
{
    told = listener;
}

UpdaterListener* RunProgress::listener() const
{
    return told;
}

void RunProgress::start(Poco::Int64 bytes)
{
    totalBytes = bytes;
    bytesDownloaded = 0;
}

ProductPresence& RunProgress::product()
{
    return presence;
}

void RunProgress::progress(int bytes)
{
    // A drive pulled out mid-transfer is not written to for long: the
    // transfer ends within a second of the product directory going.
    if (driveCheck.isElapsed(DRIVE_CHECK_INTERVAL_US))
    {
        driveCheck.update();
        if (!presence.check()) throw Poco::FileNotFoundException("The product directory is gone", productDir);
    }
    count(bytes);
}

void RunProgress::countBeyond(Poco::Int64 bytes)
{
    totalBytes += bytes;
    count(bytes);
}

void RunProgress::changeWhole(Poco::Int64 bytes)
{
    totalBytes += bytes;
    count(0);
}

void RunProgress::count(Poco::Int64 bytes)
{
    bytesDownloaded += bytes;
    int percent = 0;
    if (totalBytes != 0)
    {
        // Clamped so that a badly understated size cannot overflow the conversion.
        const double exact = static_cast<double>(bytesDownloaded) / static_cast<double>(totalBytes) * 100.0;
        percent = static_cast<int>(std::max(static_cast<double>(INT_MIN), std::min(exact, static_cast<double>(INT_MAX))));
    }
    poco_trace_f3(vt::util::getLogger(), "bytesDownloaded = %Ld; %d%% of %Ld", bytesDownloaded, percent, totalBytes);
    if (told) told->onProgress(percent);
}

} }
