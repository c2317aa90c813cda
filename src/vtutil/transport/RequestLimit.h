#pragma once

#include "vtutil/FileDescriptor.h"

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/Socket.h>
#include <Poco/SharedPtr.h>
#include <Poco/Timer.h>
#include <Poco/Timespan.h>
#include <Poco/Clock.h>

#include <cstddef>
#include <mutex>
#include <string>

namespace vt { namespace util {

/// Bounds one HTTP exchange in time and lets another thread end it. When the
/// deadline passes, or abort() is called, the exchange's connection is shut
/// down, so that a read or write blocked on it returns at once with a failure,
/// however the server behaves (a stall, a trickle, no answer at all).
class RequestLimit
{
public:
    /// The longest any network wait of the program may last.
    static constexpr long DEFAULT_BUDGET_MS = 60000;

    /// Starts the clock: the exchange must end within budgetMs (see extend),
    /// and, when mostMs is above 0, within mostMs of now whatever arrives.
    explicit RequestLimit(long budgetMs = DEFAULT_BUDGET_MS, long mostMs = 0);
    /// Stops the clock and lets the connection go.
    ~RequestLimit();

    RequestLimit(const RequestLimit&) = delete;
    RequestLimit& operator=(const RequestLimit&) = delete;

    /// Time left before the deadline; zero once ended.
    Poco::Timespan remaining() const;
    /// True once the deadline has passed or abort() was called.
    bool ended() const;
    /// Names the request the limit is bounding now (its address), for the
    /// line that says the limit ended it.
    void describe(const std::string& request);

    /// Ends the exchange now: shuts the attached connection down, and any
    /// connection attached later at once. Any thread, any number of times.
    void abort();

    /// The least a transfer must bring within one budget to go on: a poor
    /// mobile link brings far more in a minute; a trickle does not.
    static constexpr std::size_t MIN_PROGRESS_BYTES = 16 * 1024;

    /// Counts bytes that arrived. Each time MIN_PROGRESS_BYTES have arrived
    /// since the deadline last moved, it moves to the full budget from now,
    /// so a transfer ends when less than that arrived within one budget. Any thread.
    void extend(std::size_t bytes);

    /// The connected session whose connection the limit ends. Called on the
    /// requesting thread once the connection is made; the limit keeps the
    /// session and a descriptor of its own for the connection until it is
    /// destroyed, so it only ever ends that connection. Never throws.
    void attach(const Poco::SharedPtr<Poco::Net::HTTPClientSession>& session);
    /// Lets the attached session go, once its exchange is over; the clock
    /// goes on, for the next exchange attached to the same limit (the tries
    /// of one transfer share it). Never throws.
    void detach();

private:
    void checkDeadline(Poco::Timer& timer);
    /// Shuts the attached connection down; the mutex is held.
    void shutDownConnection();
    /// Closes our descriptor of the attached connection; the mutex is held.
    void releaseConnection();

    const long budgetMs;
    const long mostMs;
    const Poco::Clock started;
    mutable std::mutex mutex;
    // Monotonic: a clock set while a request runs moves no deadline.
    Poco::Clock deadlineStart;
    /// Bytes arrived since the deadline last moved.
    std::size_t progressBytes = 0;
    bool over = false;
    std::string described;
    Poco::SharedPtr<Poco::Net::HTTPClientSession> session;
    /// Our own duplicate of the attached connection's descriptor.
    FileDescriptor connection;
    Poco::Timer timer;
};

} }
