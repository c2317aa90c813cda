#pragma once

namespace vt { namespace updater {

/// Told by the update engine how a run goes. Every call comes on the engine's
/// worker thread. Listeners are never deleted through this interface.
class UpdaterListener
{
public:
    /// Download progress of the whole run in percent (may pass 100 when a size is understated).
    virtual void onProgress(int percent) = 0;
    /// The run has installed what it downloaded.
    virtual void onFinished() = 0;
    /// The installation of one package failed; code is always 0. The run goes on.
    virtual void onError(int code) = 0;

protected:
    ~UpdaterListener() = default;
};

} }
