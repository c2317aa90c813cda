#include "vtutil/AddressLookup.h"
#include "vtutil/RequestLimit.h"

#include <Poco/Event.h>
#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>

#include <gtest/gtest.h>

#include <memory>
#include <thread>

using vt::util::AddressLookup;
using vt::util::RequestLimit;

TEST(AddressLookup, AnswersOrPassesTheResolversFailureOn)
{
    RequestLimit limit;
    EXPECT_EQ("127.0.0.1:8443", AddressLookup::resolve("127.0.0.1", 8443, limit).toString());
    EXPECT_THROW(AddressLookup::resolve([]() -> Poco::Net::SocketAddress { throw Poco::Net::HostNotFoundException("x"); },
                                        limit),
                 Poco::Net::HostNotFoundException);
}

TEST(AddressLookup, LookupThatNeverAnswersEndsWithTheLimit)
{
    // Released when the test is over; the lookup thread outlives the call.
    auto release = std::make_shared<Poco::Event>(Poco::Event::EVENT_MANUALRESET);
    auto stuckLookup = [release]() {
        release->wait();
        return Poco::Net::SocketAddress("127.0.0.1", 1);
    };

    {
        RequestLimit deadline(100);
        EXPECT_THROW(AddressLookup::resolve(stuckLookup, deadline), Poco::TimeoutException);
    }
    {
        RequestLimit cancelled;
        std::thread canceller([&] { cancelled.abort(); });
        EXPECT_THROW(AddressLookup::resolve(stuckLookup, cancelled), Poco::TimeoutException);
        canceller.join();
    }
    release->set();
}
