#pragma once

#include <Poco/Net/DatagramSocket.h>

#include <string>
#include <vector>

namespace vt { namespace test {

/// A name server on 127.0.0.2:53 that takes every query and never answers,
/// and the resolver configuration naming it. A program sees it when started
/// through unshare with the arguments programSeeingIt gives: its own mount of
/// that configuration over /etc/resolv.conf, the machine's left alone. Root
/// only (port 53, the mount).
class SilentNameServer
{
public:
    /// Throws Poco::Exception when the port cannot be had.
    SilentNameServer();
    ~SilentNameServer();

    /// The arguments of unshare that start program seeing this name server.
    std::vector<std::string> programSeeingIt(const std::string& program) const;

private:
    Poco::Net::DatagramSocket socket;
    std::string configuration;
};

} }
