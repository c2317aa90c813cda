#pragma once

#include "support/ChildProcess.h"

#include <memory>
#include <string>

namespace vt { namespace test {

/// Debian's nginx serving a static update tree over HTTPS on 127.0.0.1 (a
/// free port), as a maker hosts updates: started from a configuration of its
/// own in a temporary folder, with the test authority's server certificate.
/// The tree holds "api" (served as the update API's XML reply) and
/// "sw/00-updates/" with the descriptor, its signature and the packages.
class NginxServer
{
public:
    /// Makes the tree and starts nginx; returns once it accepts connections.
    /// Throws std::runtime_error, with what nginx said, when it does not start.
    NginxServer();
    /// Serves the tree already in root (its "api" and "sw/00-updates/");
    /// with honourRanges false it answers every request whole, as a server
    /// that ignores ranges does. Throws as above.
    explicit NginxServer(const std::string& root, bool honourRanges = true);
    /// Stops nginx and removes its folder.
    ~NginxServer();

    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;

    int port() const { return serverPort; }
    /// "https://127.0.0.1:PORT".
    std::string baseAddress() const;
    /// Writes, into the tree the server made, the update API's reply naming base (a server's base address) as
    /// the place of "sw/00-updates/".
    void nameUpdatesAt(const std::string& base);
    /// The folder that /sw/00-updates/ serves, in the tree the server made.
    std::string updatesFolder() const;
    /// The access log so far, one line per request: "<request line> <status> <body bytes>".
    std::string accessLog() const;
    /// The same once every request answered so far is in it: nginx writes
    /// a request's line after its reply, so a client that has its reply may
    /// read the log too soon. One request more, answered and logged after
    /// them by the one process, marks the point. Throws Poco::Exception when
    /// that request cannot be made or is not logged in time.
    std::string settledAccessLog() const;

    /// The configuration the server runs with, for a root folder, a port
    /// and a certificate with its key; the tests' own paths (pid, logs,
    /// temporary files) below the folder dir.
    static std::string configuration(const std::string& dir, const std::string& root, int port,
                                     const std::string& certificate, const std::string& key,
                                     bool honourRanges = true);

private:
    /// Writes the configuration for root and starts nginx.
    void start(const std::string& root, bool honourRanges);

    std::string folder;
    int serverPort = 0;
    std::unique_ptr<ChildProcess> process;
};

} }
