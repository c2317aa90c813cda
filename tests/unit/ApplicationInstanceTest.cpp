/*
 * Checks a guard that lets one holder at a time own a local port: the constructor tries to take
 * it, isAcquired tells the outcome, and release or destruction gives it back. Each test asks for
 * its own free port before it builds a guard.
 */
#include "support/FreePort.h"
#include "vtutil/ApplicationInstance.h"

#include <Poco/Net/NetException.h>
#include <Poco/Net/StreamSocket.h>
#include <gtest/gtest.h>

using vt::util::ApplicationInstance;

TEST(ApplicationInstance, OneHolderPerPortUntilReleased)
{
    const int port = vt::test::freePort();
    ApplicationInstance first(port);
    ASSERT_TRUE(first.isAcquired());

    ApplicationInstance second(port);
    EXPECT_FALSE(second.isAcquired());

    first.release();
    EXPECT_FALSE(first.isAcquired());
    first.release();  // a second release does nothing

    ApplicationInstance third(port);
    EXPECT_TRUE(third.isAcquired());
}

TEST(ApplicationInstance, HeldPortRefusesConnections)
{
    const int port = vt::test::freePort();
    ApplicationInstance guard(port);
    ASSERT_TRUE(guard.isAcquired());
    Poco::Net::StreamSocket client;
    EXPECT_THROW(client.connect(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(port))),
                 Poco::Net::NetException);
}

TEST(ApplicationInstance, DestructionFreesThePort)
{
    const int port = vt::test::freePort();
    {
        ApplicationInstance guard(port);
        ASSERT_TRUE(guard.isAcquired());
    }
    // The temporary guard can only acquire the port if the one in the inner block gave it up when
    // that block ended.
    EXPECT_TRUE(ApplicationInstance(port).isAcquired());
}
