#pragma once

#include "support/ChildProcess.h"

#include <Poco/TemporaryFile.h>

#include <memory>
#include <string>

namespace vt { namespace test {

/// nginx serving a folder as a maker hosts an update tree: HTTPS on
/// 127.0.0.1 (kernel-chosen port) with the test authority's certificate,
/// "/api" served as XML from the file "api". Its configuration, logs and
/// temporary files live in a folder of its own; it stops when this goes.
class NginxServer
{
public:
    /// Serves root; with honourRanges false it answers every request whole,
    /// as a server that ignores ranges does. Throws Poco::Exception when it
    /// is not listening within 30 seconds.
    explicit NginxServer(const std::string& root, bool honourRanges = true);
    ~NginxServer();

    /// "https://127.0.0.1:PORT".
    std::string baseAddress() const;

    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;

private:
    Poco::TemporaryFile folder;
    int port = 0;
    std::unique_ptr<ChildProcess> process;
};

} }
