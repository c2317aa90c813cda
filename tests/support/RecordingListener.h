#pragma once

#include "vtupdater/UpdaterListener.h"

#include <Poco/Event.h>

#include <functional>
#include <vector>

namespace vt { namespace test {

/// Records what the update engine reports. The records are read once the run
/// is over (after the worker thread is joined); firstProgress may be waited
/// on while it runs.
class RecordingListener : public vt::updater::UpdaterListener
{
public:
    void onProgress(int percent) override;
    void onFinished() override;
    void onError(int code) override;

    /// The last percentage reported, or -1 when none was.
    int lastPercent() const;
    /// The last error code reported, or -1 when none was.
    int lastErrorCode() const;

    /// Every percentage, in order.
    std::vector<int> percents;
    int finished = 0;
    /// Every error code, in order.
    std::vector<int> errors;
    /// Called on the engine's thread after each percentage is recorded.
    std::function<void(int)> whenProgress;
    /// Set at the first percentage.
    Poco::Event firstProgress;
};

} }
