#pragma once

#include <Poco/SharedPtr.h>
#include <Poco/Types.h>

#include <memory>
#include <string>

namespace Poco { class ThreadPool; namespace Net { class HTTPServer; } }

namespace vt { namespace test {

/// An HTTPS server on 127.0.0.1 (kernel-chosen port) serving the files of a folder.
/// GET /api answers the update API's XML reply: <update><url>https://127.0.0.1:PORT</url>
///   <bucket>sw</bucket><folder>00-updates</folder></update>, so packages and the
///   descriptor are fetched from https://127.0.0.1:PORT/sw/00-updates/<name>, which maps to
///   <root>/<name>. Any other path /sw/00-updates/<name> serves <root>/<name> (404 when missing).
class TestHttpsServer
{
public:
    /// StalledBody sends half the body and then nothing until the server stops;
    /// NoAnswer reads the request and never answers; TrickleBody sends one
    /// byte per slow-body delay; HugeBody answers with a body of hugeBodySize bytes;
    /// UnannouncedHugeBody sends as much without a length (chunked), as a server
    /// that streams without end does.
    enum class Behaviour { Normal, NotFound, ServerError, TruncatedBody, SlowBody, WrongHostCertificate, NotXmlApiReply, NoApi,
                           StalledBody, NoAnswer, TrickleBody, HugeBody,
                           UnannouncedHugeBody };

    /// What the server saw of a request.
    struct SeenRequest
    {
        std::string method;
        std::string target;
        std::string version;
        std::string host;
    };

    /// Serves with the test authority's server certificate (or its other-host
    /// certificate for WrongHostCertificate). Throws Poco::Exception when it cannot start.
    explicit TestHttpsServer(const std::string& root, Behaviour behaviour = Behaviour::Normal);
    /// Serves with the given PEM certificate and key on the given port (0: kernel's choice).
    TestHttpsServer(const std::string& root, const std::string& certificateFile, const std::string& keyFile,
                    int port);
    /// Stops the server and waits for the requests in progress.
    ~TestHttpsServer();

    int port() const;
    /// "https://127.0.0.1:PORT": the value for the "update_server" setting.
    std::string baseAddress() const;
    /// baseAddress() + "/sw/00-updates/".
    std::string packageBaseAddress() const;
    /// Misbehave only for paths ending in this name (empty: every path but /api;
    /// NotXmlApiReply and NoApi concern /api itself).
    void setBehaviour(Behaviour behaviour, const std::string& onlyForName = "");
    /// Replaces the body of the normal /api answer (to test how replies are read).
    void setApiReply(const std::string& body);
    /// Pause between 4 KiB chunks in SlowBody mode, and between bytes in TrickleBody mode.
    void setSlowBodyDelayMs(int ms);
    /// Size of the body sent in HugeBody and UnannouncedHugeBody modes.
    void setHugeBodySize(Poco::Int64 bytes);
    /// GETs seen for an exact path, e.g. "/api" (the query does not count).
    int requestCount(const std::string& path) const;
    /// The latest request, as received.
    SeenRequest lastRequest() const;

    TestHttpsServer(const TestHttpsServer&) = delete;
    TestHttpsServer& operator=(const TestHttpsServer&) = delete;

    struct State;

private:
    void start(const std::string& certificateFile, const std::string& keyFile, int port);

    Poco::SharedPtr<State> state;
    std::unique_ptr<Poco::ThreadPool> threads;
    std::unique_ptr<Poco::Net::HTTPServer> server;
    int serverPort = 0;
};

} }
