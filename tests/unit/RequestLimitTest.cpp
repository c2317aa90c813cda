#include "vtutil/transport/RequestLimit.h"

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/SharedPtr.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

using vt::util::RequestLimit;

namespace {

/// A session on a connection to a local listener, and the listener's side.
struct LocalConnection
{
    LocalConnection():
        server(Poco::Net::SocketAddress("127.0.0.1", 0)),
        client(server.address()),
        accepted(server.acceptConnection()),
        session(new Poco::Net::HTTPClientSession(client))
    {
    }

    Poco::Net::ServerSocket server;
    Poco::Net::StreamSocket client;
    Poco::Net::StreamSocket accepted;
    Poco::SharedPtr<Poco::Net::HTTPClientSession> session;
};

}

TEST(RequestLimit, AbortEndsAWaitOnTheAttachedConnection)
{
    LocalConnection connection;
    RequestLimit limit;
    limit.attach(connection.session);
    limit.abort();
    // The server sent nothing: only the limit can end this read, at once.
    char byte = 0;
    EXPECT_EQ(0, ::recv(connection.client.impl()->sockfd(), &byte, 1, 0));
}

TEST(RequestLimit, EndsOnlyItsOwnConnectionAfterTheLibraryClosedIt)
{
    LocalConnection connection;
    RequestLimit limit;
    limit.attach(connection.session);
    const int number = connection.session->socket().impl()->sockfd();

    // The library closes its connection, and the system hands the same number
    // to another socket of the process.
    int pair[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
    connection.session->reset();
    ASSERT_EQ(number, ::dup2(pair[0], number));
    ::close(pair[0]);

    limit.abort();
    ASSERT_EQ(1, ::write(pair[1], "x", 1));
    char byte = 0;
    EXPECT_EQ(1, ::read(number, &byte, 1));
    EXPECT_EQ('x', byte);
    ::close(number);
    ::close(pair[1]);
}

TEST(RequestLimit, EndsAtItsLongestTimeHoweverMuchArrives)
{
    // A connection that keeps bringing plenty still ends once the whole time is up.
    LocalConnection connection;
    RequestLimit limit(200, 600);
    limit.attach(connection.session);
    std::atomic<bool> arriving{true};
    std::thread link([&] {
        while (arriving)
        {
            limit.extend(RequestLimit::MIN_PROGRESS_BYTES);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    // Bounded by the connection's own end, which only the limit brings.
    char byte = 0;
    const ssize_t read = ::recv(connection.client.impl()->sockfd(), &byte, 1, 0);
    arriving = false;
    link.join();

    EXPECT_EQ(0, read);
    EXPECT_TRUE(limit.ended());
    EXPECT_EQ(0, limit.remaining().totalMicroseconds());
}

TEST(RequestLimit, OneLimitServesTheConnectionsAttachedInTurn)
{
    // The tries of one transfer share a limit: each connection lets go of the
    // last, and a connection attached after the end is ended at once.
    RequestLimit limit(100);
    {
        LocalConnection first;
        limit.attach(first.session);
        limit.detach();
    }
    LocalConnection second;
    limit.attach(second.session);
    char byte = 0;
    EXPECT_EQ(0, ::recv(second.client.impl()->sockfd(), &byte, 1, 0));
    EXPECT_TRUE(limit.ended());
    LocalConnection third;
    limit.attach(third.session);
    EXPECT_EQ(0, ::recv(third.client.impl()->sockfd(), &byte, 1, 0));
}
