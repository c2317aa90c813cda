#pragma once

#include "vtupdater/unpack/BlockQueue.h"

#include <Poco/Types.h>

#include <cstddef>

namespace vt { namespace updater {

/// Reads the bytes that arrive through a BlockQueue as one sequence, handing
/// out spans of the blocks themselves so that nothing is copied twice.
class QueueReader
{
public:
    /// The queue must outlive the reader; the reader is its only consumer.
    explicit QueueReader(BlockQueue& queue);
    /// Gives back the block in hand.
    ~QueueReader();
    QueueReader(const QueueReader&) = delete;
    QueueReader& operator=(const QueueReader&) = delete;

    /// Up to max bytes at the current position, without moving it; waits for
    /// the next block when needed. 0 only at the end of the input.
    std::size_t peek(const char*& data, std::size_t max);
    /// Moves the position on by count bytes of those peek answered.
    void advance(std::size_t count);
    /// Exactly count bytes into buffer. Throws Poco::DataFormatException when
    /// the input ends first.
    void read(void* buffer, std::size_t count);
    /// Bytes read since the start.
    Poco::UInt64 position() const;
    /// Takes and gives back every block still to come.
    void drain();

private:
    BlockQueue& queue;
    BlockQueue::Block* block = nullptr;
    std::size_t offset = 0;
    Poco::UInt64 consumed = 0;
};

} }
