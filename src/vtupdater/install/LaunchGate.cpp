// The gate that keeps the product from starting in the middle of an install.
#include "vtupdater/install/LaunchGate.h"

namespace vt { namespace updater {

std::unique_lock<std::mutex> LaunchGate::enter()
{
    std::unique_lock<std::mutex> lock(step);
    if (closed) lock.unlock();
    return lock;
}

void LaunchGate::close()
{
    const std::lock_guard<std::mutex> lock(step);
    closed = true;
}

} }
