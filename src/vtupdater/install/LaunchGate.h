#pragma once

#include <mutex>

namespace vt { namespace updater {

/// Keeps the product from starting while its files are being replaced: each
/// step that moves files of the product holds the gate, and closing it for
/// the launch waits for the step in progress and lets none start after.
class LaunchGate
{
public:
    /// Held for one step that changes the product; it does not own the lock
    /// when the gate is closed, and then the step must not run. Any thread.
    std::unique_lock<std::mutex> enter();
    /// Waits for the step in progress, then lets none start. Any thread.
    void close();

private:
    std::mutex step;
    bool closed = false;
};

} }
