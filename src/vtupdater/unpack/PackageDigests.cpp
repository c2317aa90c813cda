// Digests a package's blocks on a thread of its own, in order.
#include "vtupdater/unpack/PackageDigests.h"

#include <Poco/DigestEngine.h>
#include <Poco/Exception.h>

namespace vt { namespace updater {

namespace {

/// The hexadecimal text of a finished digest.
std::string hexOf(EVP_MD_CTX* context)
{
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Finishing ends the context for further updates, which is why soFar passes a copy here. The
    // digest type sets length: 16 bytes for MD5 give 32 digits, 32 bytes for SHA-256 give 64.
    if (EVP_DigestFinal_ex(context, value, &length) != 1) return "";
    return Poco::DigestEngine::digestToHex(Poco::DigestEngine::Digest(value, value + length));
}

EVP_MD_CTX* started(const EVP_MD* type)
{
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    if (!context || EVP_DigestInit_ex(context, type, nullptr) != 1)
    {
        // Freeing null does nothing, so a failed allocation and a failed start share this path.
        EVP_MD_CTX_free(context);
        throw Poco::SystemException("Cannot start the package's digest");
    }
    return context;
}

}

PackageDigests::PackageDigests(BlockQueue& next): next(next), md5(started(EVP_md5())), thread("digest")
{
    try
    {
        thread.start(*this);
        running = true;
    }
    catch (...)
    {
        // The destructor does not run for a constructor that throws, so md5 has to be freed here.
        EVP_MD_CTX_free(md5);
        throw;
    }
}

PackageDigests::~PackageDigests()
{
    finish();
    EVP_MD_CTX_free(md5);
    EVP_MD_CTX_free(sha256);
}

void PackageDigests::alsoSha256()
{
    std::lock_guard<std::mutex> lock(mutex);
    if (!sha256) sha256 = started(EVP_sha256());
}

void PackageDigests::give(BlockQueue::Block* block)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        waiting.push_back(block);
    }
    // Both run and soFar may be waiting on this one condition, each for a different state, so all
    // are woken.
    changed.notify_all();
}

void PackageDigests::finish()
{
    // A repeated call, such as the destructor's after an explicit finish, must not join the thread
    // again.
    if (!running) return;
    {
        std::lock_guard<std::mutex> lock(mutex);
        closed = true;
    }
    changed.notify_all();
    thread.join();
    running = false;
}

std::string PackageDigests::md5SoFar(const BlockQueue::Block* pending)
{
    return soFar(md5, pending);
}

std::string PackageDigests::sha256SoFar(const BlockQueue::Block* pending)
{
    return sha256 ? soFar(sha256, pending) : "";
}

std::string PackageDigests::soFar(EVP_MD_CTX* context, const BlockQueue::Block* pending)
{
    std::unique_lock<std::mutex> lock(mutex);
    // An empty queue is not enough, as the last block may still be in the thread's hands. After
    // finish both conditions hold already, so the digests can still be asked for.
    changed.wait(lock, [this] { return waiting.empty() && !busy; });
    // A copy is finished, so the running digest goes on.
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    std::string hex;
    if (copy && EVP_MD_CTX_copy_ex(copy, context) == 1
        && (!pending || EVP_DigestUpdate(copy, pending->bytes.data(), pending->size) == 1))
    {
        hex = hexOf(copy);
    }
    EVP_MD_CTX_free(copy);
    return hex;
}

void PackageDigests::run()
{
    for (;;)
    {
        BlockQueue::Block* block = nullptr;
        {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [this] { return !waiting.empty() || closed; });
            // closed alone does not end the loop: blocks still waiting are digested and handed on
            // first.
            if (waiting.empty()) return;
            block = waiting.front();
            waiting.pop_front();
            // Set under the same lock as the pop, so soFar cannot see an empty queue while this
            // block is undigested.
            busy = true;
        }
        // The contexts are this thread's while busy: soFar waits for it to be idle.
        EVP_DigestUpdate(md5, block->bytes.data(), block->size);
        if (sha256) EVP_DigestUpdate(sha256, block->bytes.data(), block->size);
        // From here the block belongs to the next queue's consumer, which may release it, so both
        // digests come first.
        next.push(block);
        {
            std::lock_guard<std::mutex> lock(mutex);
            busy = false;
        }
        changed.notify_all();
    }
}

} }
