// Bounds one HTTP exchange in time and lets another thread end it.
#include "vtutil/transport/RequestLimit.h"

#include "vtutil/Logging.h"

#include <Poco/Net/StreamSocket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>

namespace vt { namespace util {

namespace {

/// How often the clock looks whether the deadline has passed: a twentieth of
/// the budget, at most a second, so a deadline is noticed at most 5% late.
long checkIntervalMs(long budgetMs)
{
    return std::clamp(budgetMs / 20, 1L, 1000L);
}

}

RequestLimit::RequestLimit(long budgetMs, long mostMs):
    budgetMs(budgetMs),
    mostMs(mostMs),
    timer(checkIntervalMs(budgetMs), checkIntervalMs(budgetMs))
{
    timer.start(Poco::TimerCallback<RequestLimit>(*this, &RequestLimit::checkDeadline));
}

RequestLimit::~RequestLimit()
{
    // Stopped before anything else goes: stopping waits for a running callback.
    timer.stop();
    std::lock_guard<std::mutex> lock(mutex);
    releaseConnection();
    session = nullptr;
}

Poco::Timespan RequestLimit::remaining() const
{
    std::lock_guard<std::mutex> lock(mutex);
    if (over) return 0;
    Poco::Timespan left = Poco::Timespan(budgetMs * 1000) - Poco::Timespan(deadlineStart.elapsed());
    if (mostMs > 0) left = std::min(left, Poco::Timespan(mostMs * 1000) - Poco::Timespan(started.elapsed()));
    return left > 0 ? left : Poco::Timespan(0);
}

bool RequestLimit::ended() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return over;
}

void RequestLimit::abort()
{
    std::lock_guard<std::mutex> lock(mutex);
    over = true;
    shutDownConnection();
}

void RequestLimit::extend(std::size_t bytes)
{
    // Called for every piece a transfer receives, so it only notes the time:
    // restarting the timer would wake its thread for each piece.
    std::lock_guard<std::mutex> lock(mutex);
    if (over) return;
    progressBytes += bytes;
    if (progressBytes < MIN_PROGRESS_BYTES) return;
    progressBytes = 0;
    deadlineStart.update();
}

void RequestLimit::attach(const Poco::SharedPtr<Poco::Net::HTTPClientSession>& connected)
{
    std::lock_guard<std::mutex> lock(mutex);
    releaseConnection();
    session = connected;
    // A descriptor of our own for the connection: the library may close its
    // descriptor at any time, and the system then hands that number to
    // another socket, which a shutdown by number would end instead.
    const poco_socket_t descriptor = session->socket().impl()->sockfd();
    if (descriptor != POCO_INVALID_SOCKET) connection = FileDescriptor(::fcntl(descriptor, F_DUPFD_CLOEXEC, 0));
    if (descriptor != POCO_INVALID_SOCKET && !connection.isOpen())
    {
        poco_warning_f1(getLogger(), "The request's connection cannot be ended early: %s", std::string(std::strerror(errno)));
    }
    if (over) shutDownConnection();
}

void RequestLimit::describe(const std::string& request)
{
    std::lock_guard<std::mutex> lock(mutex);
    described = request;
}

void RequestLimit::detach()
{
    std::lock_guard<std::mutex> lock(mutex);
    releaseConnection();
    session = nullptr;
}

void RequestLimit::checkDeadline(Poco::Timer& /*timer*/)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (over) return;
    if (mostMs > 0 && started.elapsed() >= static_cast<Poco::Clock::ClockDiff>(mostMs) * 1000)
    {
        poco_warning_f1(getLogger(), "Network transfer took longer than %ld ms in all, ending it", mostMs);
        if (!described.empty())
        {
            poco_warning_f1(getLogger(), "That was the request for %s", described);
        }
        over = true;
        shutDownConnection();
        return;
    }
    if (deadlineStart.elapsed() < static_cast<Poco::Clock::ClockDiff>(budgetMs) * 1000) return;
    poco_warning_f1(getLogger(), "Network request took longer than %ld ms, ending it", budgetMs);
    if (!described.empty())
    {
        poco_warning_f1(getLogger(), "That was the request for %s", described);
    }
    over = true;
    shutDownConnection();
}

void RequestLimit::shutDownConnection()
{
    // A plain shutdown of our own descriptor, not the library's: it is safe
    // while the requesting thread is inside a read on the same connection.
    // Only the receiving side: every wait of a request is a read, and a later
    // write (the TLS goodbye on closing) must not meet a shut pipe.
    if (connection.isOpen()) ::shutdown(connection.get(), SHUT_RD);
}

void RequestLimit::releaseConnection()
{
    connection = FileDescriptor();
}

} }
