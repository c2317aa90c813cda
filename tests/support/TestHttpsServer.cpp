#include "support/TestHttpsServer.h"

#include "support/TestAuthority.h"

#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/File.h>
#include <Poco/Format.h>
#include <Poco/Mutex.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Path.h>
#include <Poco/String.h>
#include <Poco/Thread.h>
#include <Poco/ThreadPool.h>
#include <Poco/URI.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fstream>
#include <iterator>
#include <map>
#include <vector>

#include <sys/socket.h>

namespace vt { namespace test {

using Behaviour = TestHttpsServer::Behaviour;
using Poco::Net::HTTPResponse;

namespace {

const std::string API_PATH = "/api";
const std::string PACKAGE_PATH = "/sw/00-updates/";
const std::size_t SLOW_CHUNK = 4096;
const std::size_t FAST_CHUNK = 64 * 1024;

}

// Shared through a SharedPtr by the server object, the handler factory and each handler, so it
// lives until the last of them goes. root is set before the server starts and is just read
// afterwards, and stopping is atomic; the fields after the mutex are locked once requests can
// arrive.
struct TestHttpsServer::State
{
    std::string root;
    std::atomic<bool> stopping{false};

    mutable Poco::FastMutex mutex;
    std::string apiReply;
    Behaviour behaviour = Behaviour::Normal;
    std::string onlyForName;
    int slowBodyDelayMs = 50;
    Poco::Int64 slowFrom = 0;
    Poco::Int64 hugeBodySize = 0;
    std::map<std::string, int> counts;
    SeenRequest last;
    std::map<std::string, std::vector<SeenRequest>> seen;
    std::map<std::string, Poco::Int64> sent;
    std::vector<Poco::Int64> cuts;
    Poco::Int64 stallOffset = -1;
    bool stalled = false;

    /// Where a reply of [from, end) stalls: the stallAt offset when inside it, which is then used up; else -1.
    Poco::Int64 stallWithin(Poco::Int64 from, Poco::Int64 end)
    {
        Poco::FastMutex::ScopedLock lock(mutex);
        // Both ends are excluded, so -1, the value for no stall, fails against any start from 0
        // up. With 500 set, a reply of [100, 1000) stalls at 500 and a reply of [500, 1000) does
        // not, so a client that resumes there gets the rest.
        if (stallOffset <= from || stallOffset >= end) return -1;
        const Poco::Int64 stall = stallOffset;
        stallOffset = -1;
        return stall;
    }

    void markStalled()
    {
        Poco::FastMutex::ScopedLock lock(mutex);
        stalled = true;
    }

    void record(const Poco::Net::HTTPServerRequest& request, const std::string& path)
    {
        Poco::FastMutex::ScopedLock lock(mutex);
        // HEAD and other methods are left out of the count but are kept in last and seen.
        if (request.getMethod() == Poco::Net::HTTPRequest::HTTP_GET) ++counts[path];
        last = SeenRequest{request.getMethod(), request.getURI(), request.getVersion(), request.get("Host", ""),
                           request.get("Range", ""), request.get("If-Range", ""), request.get("User-Agent", "")};
        seen[path].push_back(last);
    }

    void countSent(const std::string& path, Poco::Int64 bytes)
    {
        Poco::FastMutex::ScopedLock lock(mutex);
        sent[path] += bytes;
    }

    /// Where a reply of [from, end) stops: end, or the first cut inside it, which is used up.
    Poco::Int64 stopFor(Poco::Int64 from, Poco::Int64 end)
    {
        Poco::FastMutex::ScopedLock lock(mutex);
        auto first = cuts.end();
        for (auto cut = cuts.begin(); cut != cuts.end(); ++cut)
        {
            // Takes the smallest cut strictly inside the reply. With cuts 700 and 300, a reply of
            // [0, 1000) stops at 300; the resumed one, [300, 1000), stops at 700, and the next
            // goes to the end. An offset given twice cuts two replies.
            if (*cut > from && *cut < end && (first == cuts.end() || *cut < *first)) first = cut;
        }
        if (first == cuts.end()) return end;
        const Poco::Int64 stop = *first;
        cuts.erase(first);
        return stop;
    }

    Behaviour behaviourFor(const std::string& path) const
    {
        Poco::FastMutex::ScopedLock lock(mutex);
        // This one acts through the certificate the constructor picks; requests are then answered
        // as usual.
        if (behaviour == Behaviour::WrongHostCertificate) return Behaviour::Normal;
        // A name narrows the behaviour to the paths ending in it, /api included, and overrides the
        // split below.
        if (!onlyForName.empty()) return Poco::endsWith(path, onlyForName) ? behaviour : Behaviour::Normal;
        const bool apiBehaviour = behaviour == Behaviour::NotXmlApiReply || behaviour == Behaviour::NoApi;
        // Without a name, the two API behaviours touch just /api and the others everything but
        // /api: NotFound spares /api, and NoApi spares the packages.
        return (path == API_PATH) == apiBehaviour ? behaviour : Behaviour::Normal;
    }

    std::string reply() const
    {
        Poco::FastMutex::ScopedLock lock(mutex);
        return apiReply;
    }

    Poco::Int64 hugeSize() const
    {
        Poco::FastMutex::ScopedLock lock(mutex);
        return hugeBodySize;
    }

    /// Holds a request until the server stops.
    void waitForStop() const
    {
        while (!stopping) Poco::Thread::sleep(20);
    }

    /// Waits ms, or less when the server stops.
    void waitAtMost(int ms) const
    {
        const Poco::Timestamp started;
        while (!stopping && started.elapsed() < static_cast<Poco::Timestamp::TimeDiff>(ms) * 1000) Poco::Thread::sleep(20);
    }

    int slowDelay() const
    {
        Poco::FastMutex::ScopedLock lock(mutex);
        return slowBodyDelayMs;
    }

    Poco::Int64 slowOffset() const
    {
        Poco::FastMutex::ScopedLock lock(mutex);
        return slowFrom;
    }
};

namespace {

/// An error page as a typical server sends it: HTML that is not well-formed XML.
void sendErrorPage(Poco::Net::HTTPServerResponse& response, HTTPResponse::HTTPStatus status)
{
    response.setStatusAndReason(status);
    response.setContentType("text/html");
    const std::string reason = HTTPResponse::getReasonForStatus(status);
    response.send() << "<!DOCTYPE html>\n<html><head><title>" << static_cast<int>(status) << " " << reason
                    << "</title></head><body><h1>" << reason << "</h1><p>Sorry.<br></p></body></html>\n";
}

/// <root>/<name> for /sw/00-updates/<name> when name is a plain file name; otherwise empty.
std::string fileFor(const std::string& root, const std::string& path)
{
    if (path.compare(0, PACKAGE_PATH.size(), PACKAGE_PATH) != 0) return "";
    const std::string name = path.substr(PACKAGE_PATH.size());
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return "";
    const std::string file = Poco::Path(Poco::Path::forDirectory(root), name).toString();
    const Poco::File entry(file);
    return entry.exists() && entry.isFile() ? file : "";
}

class FolderHandler : public Poco::Net::HTTPRequestHandler
{
public:
    explicit FolderHandler(const Poco::SharedPtr<TestHttpsServer::State>& state): state(state) {}

    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override
    {
        const std::string path = Poco::URI(request.getURI()).getPath();
        // Recorded before anything can block, so a test can see a request that gets no answer.
        state->record(request, path);
        // One request per connection, so closing it can mark the end of a body or cut one short.
        response.setKeepAlive(false);

        const Behaviour behaviour = state->behaviourFor(path);
        if (behaviour == Behaviour::NoAnswer) return state->waitForStop();
        // Late, then as usual.
        if (behaviour == Behaviour::LateAnswer) state->waitAtMost(state->slowDelay());
        if (behaviour == Behaviour::HugeBody) return sendHugeBody(response, true);
        if (behaviour == Behaviour::UnannouncedHugeBody) return sendHugeBody(response, false);
        // /api gets here when setBehaviour was given a name that /api ends in; a package with this
        // behaviour goes on to sendFile, which trickles it there.
        if (behaviour == Behaviour::TrickleBody && path == API_PATH) return trickle(response, state->reply());
        if (behaviour == Behaviour::NotFound) return sendErrorPage(response, HTTPResponse::HTTP_NOT_FOUND);
        if (behaviour == Behaviour::ServerError)
            return sendErrorPage(response, HTTPResponse::HTTP_INTERNAL_SERVER_ERROR);
        if (behaviour == Behaviour::Unavailable) return sendErrorPage(response, HTTPResponse::HTTP_SERVICE_UNAVAILABLE);
        if (behaviour == Behaviour::BadRequest) return sendErrorPage(response, HTTPResponse::HTTP_BAD_REQUEST);
        if (behaviour == Behaviour::DropsConnection) return dropConnection(request);
        if (path == API_PATH) return answerApi(response, behaviour);

        const std::string file = fileFor(state->root, path);
        if (file.empty()) return sendErrorPage(response, HTTPResponse::HTTP_NOT_FOUND);
        sendFile(request, response, file, path, behaviour);
    }

private:
    static void dropConnection(Poco::Net::HTTPServerRequest& request)
    {
        // Shuts both directions of the TCP connection before any reply is sent, so the client sees
        // it end where a status line was due. The cast is needed because the implementation class
        // is what gives access to the socket.
        Poco::Net::StreamSocket& socket = static_cast<Poco::Net::HTTPServerRequestImpl&>(request).socket();
        ::shutdown(socket.impl()->sockfd(), SHUT_RDWR);
    }

    /// A 206 for the rest of the file from byte from, without a length, that does not end there.
    void sendEndlessRange(Poco::Net::HTTPServerResponse& response, const std::string& file, const std::string& path,
                          Poco::Int64 from)
    {
        const Poco::Int64 size = static_cast<Poco::Int64>(Poco::File(file).getSize());
        response.setStatusAndReason(HTTPResponse::HTTP_PARTIAL_CONTENT);
        response.set("ETag", TestHttpsServer::entityTag(file));
        // Claims a proper range that ends at the last byte, while the body goes on past it. For a
        // file of 1000 bytes from 400 it reads "bytes 400-999/1000".
        response.set("Content-Range", Poco::format("bytes %Ld-%Ld/%Ld", from, size - 1, size));
        response.setContentType("application/octet-stream");
        response.setChunkedTransferEncoding(true);
        std::ostream& out = response.send();
        std::ifstream in(file, std::ios::binary);
        std::string rest;
        if (from < size)
        {
            in.seekg(from);
            rest.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        out.write(rest.data(), static_cast<std::streamsize>(rest.size()));
        state->countSent(path, static_cast<Poco::Int64>(rest.size()));
        const std::string filler(FAST_CHUNK, 'x');
        // The file's own bytes count towards hugeBodySize, and the filler goes in whole chunks, so
        // the total may pass it: with 1000 bytes of file and a size of 100000, two fillers bring
        // it to 132072.
        for (Poco::Int64 sent = static_cast<Poco::Int64>(rest.size()); sent < state->hugeSize() && out && !state->stopping;
             sent += static_cast<Poco::Int64>(filler.size()))
        {
            out.write(filler.data(), static_cast<std::streamsize>(filler.size()));
            state->countSent(path, static_cast<Poco::Int64>(filler.size()));
        }
    }

    void sendHugeBody(Poco::Net::HTTPServerResponse& response, bool announced)
    {
        const Poco::Int64 size = state->hugeSize();
        response.setContentType("application/octet-stream");
        if (announced) response.setContentLength64(size);
        else response.setChunkedTransferEncoding(true);
        std::ostream& out = response.send();
        // One byte short of a chunk, so that a full chunk of 65536 is this line and one more x,
        // and a smaller last one is cut from it. A size of 100000 goes as 65536 and 34464.
        const std::string line(FAST_CHUNK - 1, 'x');
        for (Poco::Int64 sent = 0; sent < size && out && !state->stopping;)
        {
            const std::streamsize count = static_cast<std::streamsize>(
                std::min<Poco::Int64>(size - sent, static_cast<Poco::Int64>(FAST_CHUNK)));
            // One long line: the worst case for a reader that reads line by line.
            out.write(line.data(), std::min<std::streamsize>(count, static_cast<std::streamsize>(line.size())));
            if (count > static_cast<std::streamsize>(line.size())) out.put('x');
            sent += count;
        }
    }

    void trickle(Poco::Net::HTTPServerResponse& response, const std::string& body)
    {
        response.setContentType("application/octet-stream");
        response.setContentLength64(static_cast<Poco::Int64>(body.size()));
        std::ostream& out = response.send();
        for (std::size_t i = 0; i < body.size() && out && !state->stopping; ++i)
        {
            out.put(body[i]);
            out.flush();
            Poco::Thread::sleep(state->slowDelay());
        }
    }

    void answerApi(Poco::Net::HTTPServerResponse& response, Behaviour behaviour)
    {
        if (behaviour == Behaviour::NoApi) return sendErrorPage(response, HTTPResponse::HTTP_NOT_FOUND);
        if (behaviour == Behaviour::NotXmlApiReply)
        {
            response.setContentType("text/plain");
            response.send() << "update location: sw/00-updates <maintenance>\n";
            return;
        }
        const std::string reply = state->reply();
        response.setContentType("application/xml");
        response.sendBuffer(reply.data(), reply.size());
    }

    /// The first byte a "Range: bytes=N-" asks for; -1 when there is no range of that form.
    static Poco::Int64 rangeStart(const std::string& range)
    {
        const std::string unit = "bytes=";
        // "bytes=100-" gives 100; "bytes=0-99" and "bytes=-100" give -1. An empty header fails the
        // prefix test first, so back() is not called on an empty string.
        if (range.compare(0, unit.size(), unit) != 0 || range.back() != '-') return -1;
        const std::string digits = range.substr(unit.size(), range.size() - unit.size() - 1);
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return -1;
        return std::stoll(digits);
    }

    /// A single range as nginx reads one: "bytes=N-", "bytes=N-M" or the
    /// suffix "bytes=-N", for a file of size bytes: the first byte and the
    /// byte after the last. False when there is no such range.
    static bool rangeOf(const std::string& range, Poco::Int64 size, Poco::Int64& first, Poco::Int64& end)
    {
        const std::string unit = "bytes=";
        if (range.compare(0, unit.size(), unit) != 0) return false;
        const std::string asked = range.substr(unit.size());
        const std::size_t dash = asked.find('-');
        if (dash == std::string::npos || asked.find_first_not_of("0123456789-") != std::string::npos
            || asked.find('-', dash + 1) != std::string::npos)
            return false;
        const std::string low = asked.substr(0, dash);
        const std::string high = asked.substr(dash + 1);
        if (low.empty() && high.empty()) return false;
        if (low.empty())
        {
            // For 1000 bytes, "bytes=-100" gives [900, 1000), and a suffix longer than the file
            // gives all of it.
            first = std::max<Poco::Int64>(0, size - std::stoll(high));
            end = size;
            return true;
        }
        first = std::stoll(low);
        // The last byte asked for is inclusive and end is not, hence the 1; past the file it is
        // held to size. For 1000 bytes, "bytes=0-99" gives [0, 100) and "bytes=990-2000" gives
        // [990, 1000).
        end = high.empty() ? size : std::min<Poco::Int64>(size, std::stoll(high) + 1);
        // "bytes=5-3" is no range, and the caller then sends the whole file. A first byte at or
        // past size passes here and is left to the 416 in sendFile.
        return high.empty() || std::stoll(high) >= first;
    }

    /// For LyingEndRecord: the end record within bytes (which start at first
    /// of a file of size bytes) says its directory starts at the archive's
    /// first byte and fills everything up to the end record.
    static void lieInEndRecord(std::string& bytes, Poco::Int64 first, Poco::Int64 size)
    {
        // Takes the record to be the last 22 bytes of the file, as it is when the archive has no
        // comment. A range that does not hold the whole record is left as it is.
        const Poco::Int64 record = size - 22;
        if (record < first || record + 22 > first + static_cast<Poco::Int64>(bytes.size())) return;
        char* at = &bytes[static_cast<std::size_t>(record - first)];
        for (int i = 0; i < 4; ++i)
        {
            // Writes the record's own offset as the directory's size, low byte first: for a file
            // of 1000 bytes it is 978, stored as D2 03 00 00. The directory's start becomes 0.
            at[12 + i] = static_cast<char>((static_cast<Poco::UInt64>(record) >> (8 * i)) & 0xFF);
            at[16 + i] = 0;
        }
    }

    void sendFile(const Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                  const std::string& servedFile, const std::string& path, Behaviour behaviour)
    {
        std::string file = servedFile;
        const Poco::File entry(file);
        const Poco::Int64 size = static_cast<Poco::Int64>(entry.getSize());
        const Poco::Timestamp modified = entry.getLastModified();
        const std::string tag = TestHttpsServer::entityTag(file);

        Poco::Int64 from = 0;
        // The byte after the last one sent.
        Poco::Int64 upTo = size;
        const Poco::Int64 asked = rangeStart(request.get("Range", ""));
        // Comes before the If-Range check, so that header has no say here; a request without an
        // open range goes on below.
        if (behaviour == Behaviour::EndlessRange && asked >= 0) return sendEndlessRange(response, file, path, asked);
        Poco::Int64 first = 0;
        Poco::Int64 rangeEnd = 0;
        const bool ranged = rangeOf(request.get("Range", ""), size, first, rangeEnd);
        const std::string ifRange = request.get("If-Range", "");
        const std::string date = Poco::DateTimeFormatter::format(modified, Poco::DateTimeFormat::HTTP_FORMAT);
        // If-Range must match the date sent below or the tag, else the whole file goes out, as for
        // a file changed since the client's first part. With NoEntityTag a tag does not match, and
        // the date still does.
        const bool sameFile = ifRange.empty() || ifRange == date || (ifRange == tag && behaviour != Behaviour::NoEntityTag);
        const bool rangeHonoured = ranged && behaviour != Behaviour::IgnoresRanges && sameFile;
        // Only the bytes differ: the headers are those of the file itself.
        if (rangeHonoured && behaviour == Behaviour::RangesOfOtherCopy) file += TestHttpsServer::OTHER_COPY_SUFFIX;
        if (rangeHonoured && (first >= size || behaviour == Behaviour::RangeNotSatisfiable))
        {
            response.setStatusAndReason(HTTPResponse::HTTP_REQUESTED_RANGE_NOT_SATISFIABLE);
            response.set("Content-Range", "bytes */" + std::to_string(size));
            response.setContentLength(0);
            response.send();
            return;
        }
        if (behaviour != Behaviour::NoEntityTag) response.set("ETag", tag);
        response.set("Last-Modified", date);
        if (rangeHonoured)
        {
            from = first;
            upTo = rangeEnd;
            response.setStatusAndReason(HTTPResponse::HTTP_PARTIAL_CONTENT);
            // Moves the header alone: for "bytes=100-" of 1000 bytes it says 101-999, while the
            // body still starts at byte 100 and is 900 long.
            const Poco::Int64 shown = behaviour == Behaviour::WrongContentRange ? from + 1 : from;
            response.set("Content-Range", Poco::format("bytes %Ld-%Ld/%Ld", shown, upTo - 1, size));
        }
        if (rangeHonoured && behaviour == Behaviour::LyingEndRecord)
        {
            std::ifstream in(file, std::ios::binary);
            in.seekg(from);
            // The range is read whole into memory, because the record must be changed before
            // anything is sent.
            std::string bytes(static_cast<std::size_t>(upTo - from), '\0');
            in.read(&bytes[0], static_cast<std::streamsize>(bytes.size()));
            lieInEndRecord(bytes, from, size);
            response.setContentType("application/octet-stream");
            response.sendBuffer(bytes.data(), bytes.size());
            state->countSent(path, static_cast<Poco::Int64>(bytes.size()));
            return;
        }
        response.setContentType("application/octet-stream");
        // The length announced is that of the whole answer; the cuts, stalls and halves below then
        // send less, which is how the client can tell a broken transfer.
        response.setContentLength64(upTo - from);
        std::ostream& out = response.send();
        std::ifstream in(file, std::ios::binary);
        in.seekg(from);

        if (behaviour == Behaviour::TrickleBody)
        {
            std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            for (std::size_t i = 0; i < content.size() && out && !state->stopping; ++i)
            {
                out.put(content[i]);
                out.flush();
                state->countSent(path, 1);
                Poco::Thread::sleep(state->slowDelay());
            }
            return;
        }

        // A truncated or stalled body announces the length asked for and
        // sends nothing past the middle of the file; then the connection
        // closes, or nothing more comes.
        const bool half = behaviour == Behaviour::TruncatedBody || behaviour == Behaviour::StalledBody;
        // With 1000 bytes, a truncated body from 0 ends at 500; from 600 nothing is sent, since
        // the maximum keeps the end from falling before the start. A cut set by cutAt can end
        // either sort sooner.
        Poco::Int64 end = state->stopFor(from, half ? std::max(from, size / 2) : upTo);
        // Looked for after the cut and within it: a stall offset beyond the cut stays set for a
        // later reply.
        const Poco::Int64 stall = state->stallWithin(from, end);
        const bool stalls = stall >= 0;
        if (stalls) end = stall;
        std::streamsize remaining = static_cast<std::streamsize>(end - from);
        const bool slow = behaviour == Behaviour::SlowBody;
        const Poco::Int64 slowFrom = slow ? state->slowOffset() : 0;
        std::vector<char> buffer(slow ? SLOW_CHUNK : FAST_CHUNK);
        // Runs for SlowBody alone. With slowFrom at 10000 and a reply from 0 it reads 4096, 4096
        // and 1808 bytes, so the slow loop starts exactly at the offset; remaining carries over
        // between the two.
        for (Poco::Int64 at = from; slow && at < slowFrom && at < end && in && out && !state->stopping;)
        {
            // Up to where the link slows, at full speed.
            in.read(buffer.data(), static_cast<std::streamsize>(std::min<Poco::Int64>(
                                       {static_cast<Poco::Int64>(buffer.size()), slowFrom - at, end - at})));
            const std::streamsize count = in.gcount();
            if (count <= 0) break;
            out.write(buffer.data(), count);
            state->countSent(path, count);
            remaining -= count;
            at += count;
        }
        while (remaining > 0 && in && out && !state->stopping)
        {
            in.read(buffer.data(), std::min<std::streamsize>(remaining, buffer.size()));
            const std::streamsize count = in.gcount();
            if (count <= 0) break;
            out.write(buffer.data(), count);
            state->countSent(path, count);
            remaining -= count;
            if (slow)
            {
                out.flush();
                Poco::Thread::sleep(state->slowDelay());
            }
        }
        // Flushed first, so that the bytes before the stall are on their way when
        // stalledAtOffset() turns true. The handler then stays and keeps the connection open; a
        // cut or truncated body returns instead, and the connection closes.
        if (behaviour == Behaviour::StalledBody || stalls)
        {
            out.flush();
            if (stalls) state->markStalled();
            state->waitForStop();
        }
    }

    Poco::SharedPtr<TestHttpsServer::State> state;
};

// The server asks for one handler per request and deletes it afterwards; what outlasts a request
// is in the shared state.
class FolderHandlerFactory : public Poco::Net::HTTPRequestHandlerFactory
{
public:
    explicit FolderHandlerFactory(const Poco::SharedPtr<TestHttpsServer::State>& state): state(state) {}

    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override
    {
        return new FolderHandler(state);
    }

private:
    Poco::SharedPtr<TestHttpsServer::State> state;
};

}

TestHttpsServer::TestHttpsServer(const std::string& root, Behaviour behaviour):
    state(new State)
{
    state->root = root;
    state->behaviour = behaviour;
    const TestAuthority& authority = TestAuthority::instance();
    if (behaviour == Behaviour::WrongHostCertificate)
        start(authority.otherHostCertificate(), authority.otherHostKey(), 0);
    else
        start(authority.serverCertificate(), authority.serverKey(), 0);
}

TestHttpsServer::TestHttpsServer(const std::string& root, const std::string& certificateFile,
                                 const std::string& keyFile, int port):
    state(new State)
{
    state->root = root;
    start(certificateFile, keyFile, port);
}

void TestHttpsServer::start(const std::string& certificateFile, const std::string& keyFile, int port)
{
    // A client that hangs up mid-body must not kill the process with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);

    Poco::Net::Context::Ptr context =
        new Poco::Net::Context(Poco::Net::Context::TLS_SERVER_USE, keyFile, certificateFile, "",
                               Poco::Net::Context::VERIFY_NONE, 9, false, "ALL:!ADH:!LOW:!EXP:!MD5:@STRENGTH");
    Poco::Net::SecureServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(port)),
                                         64, context);
    // Port 0 lets the system choose, so the number is read back from the bound socket, and
    // baseAddress() on the next line uses it. No lock is needed yet, since no request thread runs
    // before start().
    serverPort = socket.address().port();
    state->apiReply = "<update><url>" + baseAddress() + "</url><bucket>sw</bucket><folder>00-updates</folder></update>";

    Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
    params->setKeepAlive(false);
    params->setMaxThreads(16);
    params->setMaxQueued(64);
    // A held or stalled request keeps its thread until the server stops, so 16 of them use up the
    // pool and later ones wait in the queue.
    threads.reset(new Poco::ThreadPool(2, 16));
    server.reset(new Poco::Net::HTTPServer(new FolderHandlerFactory(state), *threads, socket, params));
    server->start();
}

TestHttpsServer::~TestHttpsServer()
{
    // Must come first: handlers in waitForStop() leave on this flag alone, and joinAll() would
    // otherwise wait for them forever.
    state->stopping = true;
    server->stop();
    // Requests in progress end before the pool and the server go.
    threads->joinAll();
    // The server refers to the pool, so it goes first.
    server.reset();
    threads.reset();
}

int TestHttpsServer::port() const
{
    return serverPort;
}

std::string TestHttpsServer::baseAddress() const
{
    return "https://127.0.0.1:" + std::to_string(serverPort);
}

std::string TestHttpsServer::packageBaseAddress() const
{
    return baseAddress() + PACKAGE_PATH;
}

void TestHttpsServer::setBehaviour(Behaviour behaviour, const std::string& onlyForName)
{
    Poco::FastMutex::ScopedLock lock(state->mutex);
    state->behaviour = behaviour;
    state->onlyForName = onlyForName;
}

void TestHttpsServer::setApiReply(const std::string& body)
{
    Poco::FastMutex::ScopedLock lock(state->mutex);
    state->apiReply = body;
}

void TestHttpsServer::setSlowBodyDelayMs(int ms)
{
    Poco::FastMutex::ScopedLock lock(state->mutex);
    // Read again for each pause, so a change reaches a slow body already on its way.
    state->slowBodyDelayMs = ms;
}

void TestHttpsServer::setSlowFrom(Poco::Int64 offset)
{
    Poco::FastMutex::ScopedLock lock(state->mutex);
    state->slowFrom = offset;
}

void TestHttpsServer::setHugeBodySize(Poco::Int64 bytes)
{
    Poco::FastMutex::ScopedLock lock(state->mutex);
    state->hugeBodySize = bytes;
}

int TestHttpsServer::requestCount(const std::string& path) const
{
    Poco::FastMutex::ScopedLock lock(state->mutex);
    const auto found = state->counts.find(path);
    return found == state->counts.end() ? 0 : found->second;
}

int TestHttpsServer::transferCount(const std::string& path) const
{
    int transfers = 0;
    // requestsFor() returns a copy and has released the mutex, so the loop needs no lock.
    for (const auto& request : requestsFor(path))
    {
        const std::string& range = request.range;
        // "bytes=500-" or no range counts as a transfer; a closed range such as "bytes=0-99" does
        // not.
        const bool toTheEnd = range.empty() || range.back() == '-';
        if (toTheEnd) ++transfers;
    }
    return transfers;
}

TestHttpsServer::SeenRequest TestHttpsServer::lastRequest() const
{
    Poco::FastMutex::ScopedLock lock(state->mutex);
    return state->last;
}

std::vector<TestHttpsServer::SeenRequest> TestHttpsServer::requestsFor(const std::string& path) const
{
    Poco::FastMutex::ScopedLock lock(state->mutex);
    const auto found = state->seen.find(path);
    return found == state->seen.end() ? std::vector<SeenRequest>() : found->second;
}

Poco::Int64 TestHttpsServer::bytesSent(const std::string& path) const
{
    // Counts bytes handed to the stream for files, EndlessRange's filler included, not what the
    // client took; API replies, huge bodies and error pages are not in it.
    Poco::FastMutex::ScopedLock lock(state->mutex);
    const auto found = state->sent.find(path);
    return found == state->sent.end() ? 0 : found->second;
}

void TestHttpsServer::stallAt(Poco::Int64 offset)
{
    Poco::FastMutex::ScopedLock lock(state->mutex);
    // One reply uses it up, and a new call sets the next. stalled is not reset, so it stays true
    // after the first stall.
    state->stallOffset = offset;
}

bool TestHttpsServer::stalledAtOffset() const
{
    Poco::FastMutex::ScopedLock lock(state->mutex);
    return state->stalled;
}

std::string TestHttpsServer::entityTag(const std::string& file)
{
    // Like a static web server's: the file's modification time and size.
    const Poco::File entry(file);
    // Both numbers are hexadecimal, so a file of 1000 bytes has a tag ending in -3e8. A new
    // modification time changes the tag even when the size stays the same.
    return Poco::format("\"%Lx-%Lx\"", static_cast<Poco::Int64>(entry.getLastModified().epochMicroseconds()),
                        static_cast<Poco::Int64>(entry.getSize()));
}

void TestHttpsServer::cutAt(const std::vector<Poco::Int64>& offsets)
{
    Poco::FastMutex::ScopedLock lock(state->mutex);
    state->cuts = offsets;
}

} }
