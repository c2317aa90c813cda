// The fixed blocks passed from the receiving thread to the unpacking one.
#include "vtupdater/unpack/BlockQueue.h"

namespace vt { namespace updater {

// The blocks vector owns every block for the queue's whole life, and the two deques only pass raw
// pointers around, so a Block* is valid until the queue is destroyed and is given back with
// release(), never deleted.
BlockQueue::BlockQueue(std::size_t blockSize, std::size_t blockCount)
{
    for (std::size_t i = 0; i < blockCount; ++i)
    {
        blocks.push_back(std::make_unique<Block>());
        blocks.back()->bytes.resize(blockSize);
        freeBlocks.push_back(blocks.back().get());
    }
}

BlockQueue::Block* BlockQueue::acquire()
{
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [this] { return !freeBlocks.empty(); });
    Block* block = freeBlocks.front();
    freeBlocks.pop_front();
    // Only the count is reset; bytes keeps its length and old content, so size alone says what is
    // valid.
    block->size = 0;
    return block;
}

void BlockQueue::push(Block* block)
{
    {
        const std::lock_guard<std::mutex> lock(mutex);
        filledBlocks.push_back(block);
    }
    // Both sides wait on this one condition variable, each with its own predicate, so all waiters
    // are woken.
    changed.notify_all();
}

void BlockQueue::close()
{
    {
        const std::lock_guard<std::mutex> lock(mutex);
        closed = true;
    }
    changed.notify_all();
}

BlockQueue::Block* BlockQueue::pop()
{
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [this] { return !filledBlocks.empty() || closed; });
    // Blocks pushed before close() still come out first.
    if (filledBlocks.empty()) return nullptr;
    Block* block = filledBlocks.front();
    filledBlocks.pop_front();
    return block;
}

void BlockQueue::release(Block* block)
{
    {
        const std::lock_guard<std::mutex> lock(mutex);
        freeBlocks.push_back(block);
    }
    changed.notify_all();
}

} }
