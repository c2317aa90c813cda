// Looks a server's address up within a request's limit.
#include "vtutil/transport/AddressLookup.h"

#include "vtutil/transport/RequestLimit.h"

#include <Poco/Exception.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace vt { namespace util {

namespace {

/// Shared by the caller and the lookup thread, which may outlive the caller.
struct Answer
{
    std::mutex mutex;
    std::condition_variable arrived;
    bool done = false;
    Poco::Net::SocketAddress address;
    // A copy of what the lookup threw, owned here. Not a std::exception_ptr:
    // the lookup thread may drop the last reference to that one while the
    // caller still reads the exception, and the reference count lives in the
    // C++ runtime where race checkers cannot see it.
    std::unique_ptr<Poco::Exception> failure;
};

/// How often the caller looks whether the limit has ended while it waits.
constexpr auto LIMIT_CHECK_INTERVAL = std::chrono::milliseconds(50);

}

Poco::Net::SocketAddress AddressLookup::resolve(const std::string& host, Poco::UInt16 port, const RequestLimit& limit)
{
    return resolve([host, port]() { return Poco::Net::SocketAddress(host, port); }, limit);
}

Poco::Net::SocketAddress AddressLookup::resolve(const std::function<Poco::Net::SocketAddress()>& lookup,
                                                const RequestLimit& limit)
{
    auto answer = std::make_shared<Answer>();
    try
    {
        std::thread([answer, lookup]() {
            Poco::Net::SocketAddress address;
            std::unique_ptr<Poco::Exception> failure;
            try
            {
                address = lookup();
            }
            catch (const Poco::Exception& e)
            {
                failure.reset(e.clone());
            }
            catch (const std::exception& e)
            {
                failure = std::make_unique<Poco::IOException>("Server address lookup failed", e.what());
            }
            catch (...)
            {
                failure = std::make_unique<Poco::IOException>("Server address lookup failed");
            }
            std::lock_guard<std::mutex> lock(answer->mutex);
            answer->address = address;
            answer->failure = std::move(failure);
            answer->done = true;
            answer->arrived.notify_all();
        }).detach();
    }
    catch (const std::system_error&)
    {
        // No thread to spare: look up here, bounded by the resolver alone.
        return lookup();
    }

    std::unique_lock<std::mutex> lock(answer->mutex);
    while (!answer->arrived.wait_for(lock, LIMIT_CHECK_INTERVAL, [&] { return answer->done; }))
    {
        if (limit.ended()) throw Poco::TimeoutException("Server address lookup did not end in time");
    }
    // Thrown as a copy of the caller's own, of the same type.
    if (answer->failure) answer->failure->rethrow();
    return answer->address;
}

} }
