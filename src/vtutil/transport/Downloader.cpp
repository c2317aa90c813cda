// Copies a transfer's stream in chunks, telling the callback of each.
#include "vtutil/transport/Downloader.h"

namespace vt { namespace util {

Downloader::Downloader(std::istream& input, std::ostream& output, DownloaderCallback* callback):
    callback(callback),
    input(&input),
    output(&output),
    cancelled(false)
{
}

Downloader::~Downloader() = default;

void Downloader::run()
{
    char buffer[CHUNK_SIZE];
    // fail() covers both the fail and the bad flag; end-of-file alone does not stop the loop.
    while (!cancelled && !input->fail() && !output->fail())
    {
        input->read(buffer, CHUNK_SIZE);
        const int count = static_cast<int>(input->gcount());
        output->write(buffer, count);
        if (callback) callback->progress(count);
        if (count < 1) return;
    }
}

void Downloader::cancel()
{
    cancelled = true;
}

} }
