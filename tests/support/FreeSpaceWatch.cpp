/*
 * Samples a drive's free space from a thread of its own, from construction to destruction, and
 * keeps the minimum in an atomic that the test may read meanwhile.
 */
#include "support/FreeSpaceWatch.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <chrono>

namespace vt { namespace test {

FreeSpaceWatch::FreeSpaceWatch(const std::string& folder): folder(folder), least(freeNow())
{
    watcher = std::thread([this] {
        while (!stopping)
        {
            const Poco::UInt64 now = freeNow();
            // Compare and store need no lock, as the watcher thread alone writes after
            // construction.
            if (now < least) least = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
}

FreeSpaceWatch::~FreeSpaceWatch()
{
    stopping = true;
    // Destroying a thread that was not joined would end the process.
    watcher.join();
}

Poco::UInt64 FreeSpaceWatch::keptFree() const
{
    struct statvfs drive = {};
    if (::statvfs(folder.c_str(), &drive) != 0) return 0;
    const Poco::UInt64 size = static_cast<Poco::UInt64>(drive.f_blocks) * drive.f_frsize;
    // A drive of 1000 MiB gives 50 MiB; from 1280 MiB on, the 64 MiB cap applies.
    return std::min<Poco::UInt64>(64 * 1024 * 1024, size / 20);
}

Poco::UInt64 FreeSpaceWatch::freeNow() const
{
    struct statvfs drive = {};
    if (::statvfs(folder.c_str(), &drive) != 0) return 0;
    return static_cast<Poco::UInt64>(drive.f_bavail) * drive.f_frsize;
}

} }
