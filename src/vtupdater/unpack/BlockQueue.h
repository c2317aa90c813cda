#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace vt { namespace updater {

/// A fixed set of equal blocks passed in order from a producing thread to a
/// consuming one: the producer fills free blocks and hands them over, the
/// consumer reads them and gives them back. However much passes through,
/// the memory is the blocks made at construction.
class BlockQueue
{
public:
    struct Block
    {
        std::vector<char> bytes;  ///< capacity: the queue's block size
        std::size_t size = 0;     ///< bytes in use
    };

    BlockQueue(std::size_t blockSize, std::size_t blockCount);

    /// Producer: a free block to fill; waits while every block is in use.
    Block* acquire();
    /// Producer: hands a filled block over.
    void push(Block* block);
    /// Producer: nothing more will come; a consumer waiting is woken.
    void close();

    /// Consumer: the next filled block, waiting for it; null once the queue
    /// is closed and every block handed over has been taken.
    Block* pop();
    /// Consumer: gives back a block it has read.
    void release(Block* block);

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::unique_ptr<Block>> blocks;
    std::deque<Block*> freeBlocks;
    std::deque<Block*> filledBlocks;
    bool closed = false;
};

} }
