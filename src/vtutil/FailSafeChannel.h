#pragma once

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Mutex.h>

namespace vt { namespace util {

/// Passes messages on to another channel and swallows its failures, so that a
/// log file on a read-only or vanished drive never breaks the caller. After the
/// first failure the inner channel is given up for the rest of the run.
class FailSafeChannel : public Poco::Channel
{
public:
    explicit FailSafeChannel(Poco::Channel* inner);

    void log(const Poco::Message& msg) override;
    void open() override;
    void close() override;

protected:
    ~FailSafeChannel() override;

private:
    Poco::AutoPtr<Poco::Channel> inner;
    Poco::FastMutex mutex;
    bool broken = false;
};

} }
