// A log channel whose failures never reach the program.
#include "vtutil/FailSafeChannel.h"

#include <iostream>

namespace vt { namespace util {

// Forwards messages to the inner channel, sharing its ownership, until log or open fails. That
// failure sets broken, and both methods then return early. One mutex guards the flag and the inner
// calls.
FailSafeChannel::FailSafeChannel(Poco::Channel* inner) : inner(inner, true) {}

FailSafeChannel::~FailSafeChannel() = default;

void FailSafeChannel::log(const Poco::Message& msg)
{
    Poco::FastMutex::ScopedLock lock(mutex);
    if (broken) return;
    try
    {
        inner->log(msg);
    }
    catch (const Poco::Exception& e)
    {
        broken = true;
        // Written to std::cerr because the non-recursive mutex is still held: a log message routed
        // back to this channel would deadlock.
        std::cerr << "Cannot write the log file, logging to the console only: " << e.displayText() << std::endl;
    }
    catch (const std::exception& e)
    {
        broken = true;
        std::cerr << "Cannot write the log file, logging to the console only: " << e.what() << std::endl;
    }
}

void FailSafeChannel::open()
{
    Poco::FastMutex::ScopedLock lock(mutex);
    if (broken) return;
    try
    {
        inner->open();
    }
    catch (const Poco::Exception& e)
    {
        broken = true;
        std::cerr << "Cannot open the log file, logging to the console only: " << e.displayText() << std::endl;
    }
    catch (const std::exception& e)
    {
        broken = true;
        std::cerr << "Cannot open the log file, logging to the console only: " << e.what() << std::endl;
    }
}

void FailSafeChannel::close()
{
    // Does not look at broken, so a channel given up after a failure is still closed.
    Poco::FastMutex::ScopedLock lock(mutex);
    try
    {
        inner->close();
    }
    catch (...)
    {
    }
}

} }
