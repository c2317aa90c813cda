#pragma once

#include "vtupdater/unpack/BlockQueue.h"

#include <Poco/Runnable.h>
#include <Poco/Thread.h>
#include <Poco/Types.h>

#include <openssl/evp.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

namespace vt { namespace updater {

/// The package's digests (its MD5, and its SHA-256 when asked for), taken
/// on a thread of their own: the receiving thread, which also runs TLS and
/// writes the package file, is the stream's critical path. Each block is
/// digested in order and then handed on to the unpacking's queue.
class PackageDigests : private Poco::Runnable
{
public:
    /// Blocks go on to next once digested. Throws Poco::SystemException
    /// when a digest or the thread cannot start.
    explicit PackageDigests(BlockQueue& next);
    /// Ends the thread (see finish).
    ~PackageDigests();
    PackageDigests(const PackageDigests&) = delete;
    PackageDigests& operator=(const PackageDigests&) = delete;

    /// Takes the SHA-256 too. Before the first block. Throws Poco::SystemException.
    void alsoSha256();
    /// Digests the block, then pushes it to the next queue.
    void give(BlockQueue::Block* block);
    /// Waits until every block given is digested and handed on; the thread ends.
    void finish();
    /// The MD5 (or SHA-256) of every block given so far, followed by the
    /// bytes of pending (the block still being gathered, may be null);
    /// waits for the blocks given to be digested. Empty for a SHA-256 not asked for.
    std::string md5SoFar(const BlockQueue::Block* pending);
    std::string sha256SoFar(const BlockQueue::Block* pending);

private:
    void run() override;
    std::string soFar(EVP_MD_CTX* context, const BlockQueue::Block* pending);

    BlockQueue& next;
    EVP_MD_CTX* md5;
    EVP_MD_CTX* sha256 = nullptr;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<BlockQueue::Block*> waiting;
    /// A block taken off waiting but not yet digested and handed on.
    bool busy = false;
    bool closed = false;
    Poco::Thread thread;
    bool running = false;
};

} }
