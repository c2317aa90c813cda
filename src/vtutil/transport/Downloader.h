#pragma once

#include "vtutil/transport/DownloaderCallback.h"

#include <Poco/Runnable.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <istream>
#include <ostream>

namespace vt { namespace util {

/// Copies an input stream to an output stream in chunks of at most 4096 bytes,
/// telling a listener the size of every chunk, until the input ends, a stream
/// fails or cancel() is called.
class Downloader : public Poco::Runnable
{
public:
    /// Size of the copy buffer, and so the largest chunk reported.
    static constexpr int CHUNK_SIZE = 4096;

    /// The streams and the callback (may be null) are not owned and must outlive run().
    Downloader(std::istream& input, std::ostream& output, DownloaderCallback* callback);
    ~Downloader() override;

    /// The copy loop. Reports every chunk written, also a last one of 0 bytes
    /// when the input ends on a chunk boundary. Does not flush or close the
    /// output. Raises nothing of its own; failures show in the streams' states.
    void run() override;

    /// Stops run() before its next chunk; a chunk being read is still written
    /// and reported. Any thread, any time.
    virtual void cancel();

    /// The most bytes that may still be copied, asked before every chunk, so
    /// that nothing past a bound is ever written. Once it answers 0, run()
    /// ends; overran() then tells whether the input had more. Before run().
    void boundBy(const std::function<std::uint64_t()>& room);
    /// True when run() ended at the bound with more input to come.
    bool overran() const;

private:
    DownloaderCallback* callback;
    std::istream* input;
    std::ostream* output;
    std::atomic<bool> cancelled;
    std::function<std::uint64_t()> room;
    bool moreThanRoom = false;
};

} }
