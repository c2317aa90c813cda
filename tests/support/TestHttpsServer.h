#pragma once

#include <Poco/SharedPtr.h>
#include <Poco/Types.h>

#include <memory>
#include <string>
#include <vector>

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
    /// Files are served with an ETag made of their size and modification
    /// time, and a "Range: bytes=N-" is answered with 206 and the rest of the
    /// file (416 when N is not inside it), unless an If-Range names another
    /// ETag. TruncatedBody and StalledBody announce the length asked for and
    /// send nothing past the middle of the file, then close the connection or
    /// send nothing more until the server stops; NoAnswer reads the request
    /// and never answers; TrickleBody sends one byte per slow-body delay;
    /// HugeBody answers with a body of hugeBodySize bytes;
    /// UnannouncedHugeBody sends as much without a length (chunked), as a
    /// server that streams without end does. IgnoresRanges
    /// answers every request with the whole file; WrongContentRange sends the
    /// rest of the file under a Content-Range that starts one byte later;
    /// RangeNotSatisfiable answers every range with 416; NoEntityTag sends
    /// no ETag, so that only the Last-Modified date identifies the file.
    /// Unavailable and BadRequest answer with an error page (503, 400, the
    /// latter as nginx does for a damaged header); DropsConnection reads the
    /// request and closes the connection without an answer. EndlessRange
    /// answers any range "bytes=N-" with 206 and "bytes N-<last>/<size>", even
    /// for an N past the file's end, without a length: the rest of the file,
    /// then filler up to hugeBodySize bytes in all. Ranges of the forms
    /// "bytes=N-M" and "bytes=-N" are honoured too (as nginx does);
    /// LyingEndRecord sends, in any range holding it, an end record that
    /// claims the whole file before it as its directory. RangesOfOtherCopy
    /// answers every range of a file from the file of the same name with
    /// OTHER_COPY_SUFFIX appended (which must be as long), and a request
    /// without a range from the file itself, as a cache holding other bytes
    /// for ranges does.
    enum class Behaviour { Normal, NotFound, ServerError, TruncatedBody, SlowBody, WrongHostCertificate, NotXmlApiReply, NoApi,
                           StalledBody, NoAnswer, TrickleBody, HugeBody, IgnoresRanges, WrongContentRange,
                           RangeNotSatisfiable, NoEntityTag, UnannouncedHugeBody, LateAnswer, Unavailable, BadRequest,
                           DropsConnection, EndlessRange, LyingEndRecord, RangesOfOtherCopy };

    /// Appended to a file's name for the copy that RangesOfOtherCopy serves ranges from.
    static constexpr const char* OTHER_COPY_SUFFIX = ".other";

    /// What the server saw of a request.
    struct SeenRequest
    {
        std::string method;
        std::string target;
        std::string version;
        std::string host;
        std::string range;    ///< its Range header; empty when none
        std::string ifRange;  ///< its If-Range header; empty when none
        std::string userAgent;  ///< its User-Agent header; empty when none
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
    /// Pause between 4 KiB chunks in SlowBody mode, between bytes in TrickleBody mode, and before the answer in LateAnswer mode.
    void setSlowBodyDelayMs(int ms);
    /// In SlowBody mode, the bytes of a file before this offset go at full
    /// speed, on every request: a link that slows once a transfer is under way.
    void setSlowFrom(Poco::Int64 offset);
    /// Size of the body sent in HugeBody and UnannouncedHugeBody modes.
    void setHugeBodySize(Poco::Int64 bytes);
    /// GETs seen for an exact path, e.g. "/api" (the query does not count).
    int requestCount(const std::string& path) const;
    /// GETs for an exact path that fetch the file or its rest: those for a
    /// closed or suffix range (the reads of a package's directory) do not count.
    int transferCount(const std::string& path) const;
    /// The latest request, as received.
    SeenRequest lastRequest() const;
    /// Every request for an exact path, in order.
    std::vector<SeenRequest> requestsFor(const std::string& path) const;
    /// Body bytes sent for an exact path, over all its requests.
    Poco::Int64 bytesSent(const std::string& path) const;
    /// The ETag that the server sends for a file.
    static std::string entityTag(const std::string& file);
    /// Each of these offsets of a file cuts the connection of the first reply
    /// that reaches it, once: the reply sends the bytes before it and closes.
    void cutAt(const std::vector<Poco::Int64>& offsets);
    /// The first reply that reaches this offset of a file sends the bytes
    /// before it and then nothing more until the server stops, once.
    void stallAt(Poco::Int64 offset);
    /// True once a reply stalled at the stallAt offset.
    bool stalledAtOffset() const;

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
