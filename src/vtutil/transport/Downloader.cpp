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
        std::streamsize wanted = CHUNK_SIZE;
        if (room)
        {
            const std::uint64_t left = room();
            if (left == 0)
            {
                // One byte more tells a bound that was reached from one that was overrun.
                moreThanRoom = input->peek() != std::istream::traits_type::eof();
                return;
            }
            if (left < static_cast<std::uint64_t>(CHUNK_SIZE)) wanted = static_cast<std::streamsize>(left);
        }
        input->read(buffer, wanted);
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

void Downloader::boundBy(const std::function<std::uint64_t()>& bound)
{
    room = bound;
}

bool Downloader::overran() const
{
    return moreThanRoom;
}

} }
