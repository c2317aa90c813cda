#pragma once

namespace vt { namespace util {

/// Told by a Downloader how many bytes each chunk it copied held.
/// Listeners are never deleted through this interface.
class DownloaderCallback
{
public:
    /// The chunk just copied held count bytes (0 to 4096). Called on the copying thread.
    virtual void progress(int count) = 0;

protected:
    ~DownloaderCallback() = default;
};

} }
