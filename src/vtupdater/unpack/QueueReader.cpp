// Reads the blocks of a BlockQueue as one sequence of bytes.
#include "vtupdater/unpack/QueueReader.h"

#include "vtupdater/unpack/ZipRecords.h"

#include <algorithm>
#include <cstring>

namespace vt { namespace updater {

QueueReader::QueueReader(BlockQueue& queue): queue(queue)
{
}

QueueReader::~QueueReader()
{
    if (block) queue.release(block);
}

std::size_t QueueReader::peek(const char*& data, std::size_t max)
{
    // A loop, so that blocks of size 0 are skipped. The used block goes back before the wait for
    // the next one, which ends the life of spans answered earlier.
    while (!block || offset == block->size)
    {
        if (block) queue.release(block);
        offset = 0;
        block = queue.pop();
        if (!block) return 0;
    }
    data = block->bytes.data() + offset;
    return std::min(max, block->size - offset);
}

void QueueReader::advance(std::size_t count)
{
    // Not checked: a count beyond what peek answered would carry offset past the block's size, and
    // peek's test for equality would miss it.
    offset += count;
    consumed += count;
}

void QueueReader::read(void* buffer, std::size_t count)
{
    auto* out = static_cast<char*>(buffer);
    while (count > 0)
    {
        const char* data = nullptr;
        // A read may span blocks: 30 bytes with 10 left in this one are copied as 10, then 20.
        const std::size_t n = peek(data, count);
        if (n == 0) zip::refuse("archive ends early");
        std::memcpy(out, data, n);
        advance(n);
        out += n;
        count -= n;
    }
}

Poco::UInt64 QueueReader::position() const
{
    return consumed;
}

void QueueReader::drain()
{
    const char* data = nullptr;
    for (std::size_t n; (n = peek(data, static_cast<std::size_t>(-1))) > 0;) advance(n);
}

} }
