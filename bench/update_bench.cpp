// Runs one whole update of a drive against an update server, the way the
// bootstrap does it (check, then run), and prints the time it took and the
// process's peak resident memory:
//
//   update_bench <product directory> <update server base address>
//
// Prints "launch_seconds <time to where the launcher starts>", "seconds
// <wall time>" and "peak_rss_kb <kilobytes>". The launch comes, as in the
// bootstrap, once the run has returned and before the installed packages'
// scratch is cleared. Exits 1 when nothing was due or an installation failed.

#include "vtupdater/SoftwareUpdater.h"
#include "vtupdater/download/HttpUpdateSource.h"
#include "vtutil/Constants.h"
#include "vtutil/FileUtils.h"
#include "vtutil/ProductPaths.h"

#include <Poco/Exception.h>
#include <Poco/Path.h>
#include <Poco/Stopwatch.h>

#include <sys/resource.h>

#include <iostream>

namespace {

class CountingListener : public vt::updater::UpdaterListener
{
public:
    void onProgress(int percent) override { lastPercent = percent; }
    void onFinished() override { ++finished; }
    void onError(int) override { ++errors; }

    int lastPercent = 0;
    int finished = 0;
    int errors = 0;
};

}

int main(int argc, char** argv)
{
    if (argc != 3)
    {
        std::cerr << "usage: update_bench <product directory> <update server base address>\n";
        return 2;
    }
    try
    {
        vt::util::FileUtils::setProductDirectory(Poco::Path(Poco::Path::forDirectory(argv[1])).makeAbsolute().toString());

        Poco::Stopwatch clock;
        clock.start();
        vt::updater::SoftwareUpdater updater(vt::util::ProductPaths::ofProcess(), new vt::updater::HttpUpdateSource(argv[2]));
        updater.setUpdateFile(vt::UPDATE_FILE_NAME);
        CountingListener listener;
        updater.setListener(&listener);
        if (updater.checkForUpdates() == 0)
        {
            std::cerr << "update_bench: nothing is due\n";
            return 1;
        }
        updater.leaveScratchForLaunch();
        updater.run();
        const double launchSeconds = clock.elapsed() / 1e6;
        updater.clearInstalledScratch();
        clock.stop();

        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        std::cout << "launch_seconds " << launchSeconds << "\nseconds " << clock.elapsed() / 1e6 << "\npeak_rss_kb "
                  << usage.ru_maxrss << "\nprogress " << listener.lastPercent << "\n";
        if (listener.finished != 1 || listener.errors != 0)
        {
            std::cerr << "update_bench: the run did not install cleanly\n";
            return 1;
        }
        return 0;
    }
    catch (const Poco::Exception& e)
    {
        std::cerr << "update_bench: " << e.displayText() << "\n";
        return 1;
    }
}
