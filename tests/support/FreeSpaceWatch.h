#pragma once

#include <Poco/Types.h>

#include <atomic>
#include <string>
#include <thread>

namespace vt { namespace test {

/// Watches the free space of the drive that holds a folder while it lives,
/// looking every millisecond, and keeps the least it saw: a run that wrote
/// into the space an update keeps free shows there.
class FreeSpaceWatch
{
public:
    explicit FreeSpaceWatch(const std::string& folder);
    /// Stops watching.
    ~FreeSpaceWatch();

    FreeSpaceWatch(const FreeSpaceWatch&) = delete;
    FreeSpaceWatch& operator=(const FreeSpaceWatch&) = delete;

    /// The least free space seen so far, in bytes.
    Poco::UInt64 leastFree() const { return least; }
    /// What the program keeps free on this drive during an update: a
    /// twentieth of its size, at most 64 MiB.
    Poco::UInt64 keptFree() const;

private:
    Poco::UInt64 freeNow() const;

    const std::string folder;
    std::atomic<Poco::UInt64> least;
    std::atomic<bool> stopping{false};
    std::thread watcher;
};

} }
