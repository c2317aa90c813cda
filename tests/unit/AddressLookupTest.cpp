#include "vtutil/transport/AddressLookup.h"
#include "vtutil/transport/RequestLimit.h"

#include <Poco/Event.h>
#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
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

TEST(AddressLookup, FailureReachesTheCallerWholeEveryTime)
{
    // The lookup thread ends on its own time, often after the caller has
    // caught, read and dropped the failure: a failure shared between the two
    // would be freed under the caller's reading now and then.
    RequestLimit limit;
    for (int round = 0; round < 1000; ++round)
    {
        try
        {
            AddressLookup::resolve(
                []() -> Poco::Net::SocketAddress { throw Poco::Net::HostNotFoundException("update.example.invalid"); },
                limit);
            FAIL() << "no failure in round " << round;
        }
        catch (const Poco::Net::HostNotFoundException& e)
        {
            ASSERT_EQ("Host not found: update.example.invalid", e.displayText()) << "round " << round;
        }
    }
    // What is not the library's own still arrives as a failure with its text.
    try
    {
        AddressLookup::resolve([]() -> Poco::Net::SocketAddress { throw std::runtime_error("resolver broke"); }, limit);
        FAIL() << "no failure";
    }
    catch (const Poco::IOException& e)
    {
        EXPECT_NE(std::string::npos, e.displayText().find("resolver broke")) << e.displayText();
    }
}
