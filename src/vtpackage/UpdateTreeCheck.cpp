// The maker's check of a published update tree before a release.
#include "vtpackage/UpdateTreeCheck.h"

#include "vtpackage/PreviousRelease.h"

#include "vtupdater/descriptor/ApiReply.h"
#include "vtupdater/download/HttpUpdateSource.h"
#include "vtupdater/unpack/OnePassReader.h"
#include "vtupdater/unpack/ZipDirectory.h"
#include "vtupdater/unpack/ZipRecords.h"
#include "vtupdater/descriptor/UpdateInfo.h"
#include "vtupdater/descriptor/PackageEntryList.h"
#include "vtupdater/descriptor/PackageSha256.h"
#include "vtupdater/descriptor/RetiredPackages.h"
#include "vtupdater/descriptor/UpdateSequence.h"
#include "vtupdater/descriptor/UpdateSignature.h"
#include "vtutil/Constants.h"
#include "vtutil/FileUtils.h"
#include "vtutil/Logging.h"
#include "vtutil/storage/FileOperations.h"
#include "vtutil/transport/HttpUtils.h"
#include "vtutil/transport/RequestLimit.h"

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Format.h>
#include <Poco/Message.h>
#include <Poco/Net/NameValueCollection.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/NumberParser.h>
#include <Poco/Net/SSLException.h>
#include <Poco/StringTokenizer.h>
#include <Poco/TemporaryFile.h>
#include <Poco/Timestamp.h>
#include <Poco/URI.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>

namespace vt { namespace package {

using vt::updater::UpdateEntry;
using vt::updater::UpdateSequence;
using vt::util::FileUtils;
using vt::util::HttpUtils;
using vt::util::RequestLimit;

namespace {

/// What --sample reads of each package.
const std::size_t SAMPLE_BYTES = 64 * 1024;
const std::size_t READ_BLOCK = 64 * 1024;
/// The start of every zip archive's first local header.
const std::string ZIP_SIGNATURE("PK\x03\x04", 4);
/// What --sample reads of each package's end: the end record with the
/// longest comment, and the zip64 records before it.
const std::size_t TAIL_BYTES = 128 * 1024;
/// The most of a package's directory --sample fetches.
const Poco::UInt64 MAX_DIRECTORY_BYTES = 64 * 1024 * 1024;
/// The last second a date shows with four digits of year.
const Poco::UInt64 LAST_DATED_SEQUENCE = 253402300799ULL;

/// Keeps the program's messages, which say why the drive's own reader drops a line.
class KeptMessages : public Poco::Channel
{
public:
    // Texts pile up until a caller clears them, so whoever wants the messages of one step must
    // clear texts just before it.
    void log(const Poco::Message& message) override { texts.push_back(message.getText()); }
    std::vector<std::string> texts;
};

/// The messages of the program's logger while a check runs: nothing goes to
/// the console or to a log file.
KeptMessages& keptMessages()
{
    static Poco::AutoPtr<KeptMessages> kept(new KeptMessages);
    Poco::Logger& logger = vt::util::getLogger();
    // Channel and level are set only when the channel is not yet in place. Later calls leave the
    // level alone, so countFetch can change it for a while and must put it back.
    if (logger.getChannel() != kept.get())
    {
        logger.setChannel(kept);
        logger.setLevel(Poco::Message::PRIO_WARNING);
    }
    return *kept;
}

std::string withoutTrailingSlashes(std::string address)
{
    while (!address.empty() && address.back() == '/') address.pop_back();
    return address;
}

/// Why a request failed, as the maker needs to hear it.
std::string networkProblem(const std::string& address, const Poco::Exception& e)
{
    // The cast also matches classes derived from SSLException, so a refused certificate is told
    // apart from a host that does not answer.
    if (dynamic_cast<const Poco::Net::SSLException*>(&e) != nullptr)
        return "bad certificate or TLS failure at " + address + ": " + e.displayText();
    return "unreachable: " + address + ": " + e.displayText();
}

/// The address of a file in the package folder, its name percent-encoded as
/// a drive's request carries it: a name may hold blanks, "#", "%" or letters
/// beyond ASCII.
std::string fileAddress(const std::string& base, const std::string& name)
{
    std::string encoded;
    // These characters are encoded besides those Poco encodes anyway: "a b#1.zip" becomes
    // "a%20b%231.zip". Encoding the slash keeps the name a single path segment.
    Poco::URI::encode(name, "?#;/", encoded);
    return base + encoded;
}

/// One GET exchange as a drive makes it.
struct Exchange
{
    // Call open first: the status methods describe response, which is filled in only there. One
    // object serves one request.
    explicit Exchange(const std::string& address): address(address) {}

    /// Sends the request, with headers besides Host, and reads the response's
    /// head. Throws Poco::Exception.
    std::istream& open(const Poco::Net::NameValueCollection& headers = Poco::Net::NameValueCollection())
    {
        // The stream handed back belongs to the session, which is why the session is a member: the
        // Exchange must outlive all reading of the body.
        session = HttpUtils::sendGetRequest(Poco::URI(address), limit, headers);
        return session->receiveResponse(response);
    }
    // Only 200 counts. A 206, a redirect or an error page is not the file, even though a body may
    // come with it.
    bool found() const { return response.getStatus() == Poco::Net::HTTPResponse::HTTP_OK; }
    /// Why a file is not there: "missing" only when the server says so.
    std::string unavailable() const
    {
        const auto code = response.getStatus();
        if (code == Poco::Net::HTTPResponse::HTTP_NOT_FOUND || code == Poco::Net::HTTPResponse::HTTP_GONE)
            return "missing at " + address + " (" + status() + ")";
        return "not served at " + address + ": the server answers " + status();
    }
    std::string status() const
    {
        return Poco::format("%d %s", static_cast<int>(response.getStatus()), response.getReason());
    }

    const std::string address;
    // Used for sending the request and again by the callers while they read the body, so both come
    // under one limit.
    RequestLimit limit;
    Poco::Net::HTTPResponse response;
    Poco::SharedPtr<Poco::Net::HTTPClientSession> session;
};

/// A range of a package's bytes, as a drive resuming a download asks for it.
struct Piece
{
    Poco::UInt64 offset = 0;
    std::string bytes;
    /// The package's whole size, from the Content-Range.
    Poco::UInt64 total = 0;
};

/// Fetches range ("bytes=-N" or "bytes=A-B"). Throws Poco::Exception, also
/// when the server answers anything but the part asked for.
Piece fetchPiece(const std::string& address, const std::string& range, std::size_t most)
{
    // Only the head is trusted to say which bytes came: offset and total are taken from
    // Content-Range, not from the range asked for. That matters for "bytes=-N", where the caller
    // does not know the start.
    Exchange exchange(address);
    Poco::Net::NameValueCollection headers;
    headers.set("Range", range);
    std::istream& body = exchange.open(headers);
    // A server that ignores ranges answers 200 and would send the package from its first byte,
    // which would then be taken for the part.
    if (exchange.response.getStatus() != Poco::Net::HTTPResponse::HTTP_PARTIAL_CONTENT)
        throw Poco::ProtocolException("the server answers " + exchange.status() + " to the range request " + range);
    // "bytes first-last/total"
    const std::string contentRange = exchange.response.get("Content-Range", "");
    // For "bytes 900-999/1000" the dash is at 9 and the slash at 13, which gives offset 900 and
    // total 1000. A total of "*" is no number, so the parse below throws.
    const std::size_t dash = contentRange.find('-');
    const std::size_t slash = contentRange.find('/');
    if (contentRange.compare(0, 6, "bytes ") != 0 || dash == std::string::npos || slash == std::string::npos
        || slash < dash)
        throw Poco::ProtocolException("the range reply has no usable Content-Range", contentRange);
    Piece piece;
    piece.offset = Poco::NumberParser::parseUnsigned64(contentRange.substr(6, dash - 6));
    piece.total = Poco::NumberParser::parseUnsigned64(contentRange.substr(slash + 1));
    piece.bytes = HttpUtils::readBody(body, most, exchange.limit);
    // The offset is tested first so that the unsigned subtraction cannot wrap. With offset 900 and
    // total 1000, at most 100 bytes are accepted.
    if (piece.offset > piece.total || piece.bytes.size() > piece.total - piece.offset)
        throw Poco::ProtocolException("the range reply runs past the size it gives", contentRange);
    return piece;
}

/// Where the directory starts by the end record in tail (which ends the
/// package) and, when it says so, the zip64 end record; tail's own start
/// when these are not in tail, which the drive's reader then names.
Poco::UInt64 directoryStart(const Piece& tail)
{
    using namespace vt::updater::zip;
    const auto* bytes = reinterpret_cast<const unsigned char*>(tail.bytes.data());
    // Too short to hold an end record; the subtraction in the loop below would wrap.
    if (tail.bytes.size() < static_cast<std::size_t>(END_SIZE)) return tail.offset;
    // Searches backwards from the last place where the record fits. With a tail of 100 bytes and a
    // record of 22, i starts at 78 and the loop ends after 0.
    for (std::size_t i = tail.bytes.size() - END_SIZE + 1; i-- > 0;)
    {
        const unsigned char* record = bytes + i;
        // The comment length at byte 20 must lead exactly to the end of the tail, so signature
        // bytes that merely occur in a comment or in file data are passed over.
        if (le(record, 4) != END_SIGNATURE || i + END_SIZE + le(record + 20, 2) != tail.bytes.size()) continue;
        const Poco::UInt64 offset = le(record + 16, 4);
        // A field of all ones says that the real value stands in the zip64 record. If neither the
        // offset, the directory's size nor the entry count is so marked, the plain offset holds.
        if (offset != 0xFFFFFFFF && le(record + 12, 4) != 0xFFFFFFFF && le(record + 10, 2) != 0xFFFF) return offset;
        if (i < static_cast<std::size_t>(ZIP64_LOCATOR_SIZE)) return tail.offset;
        // The zip64 locator stands directly before the end record, and its byte 8 begins the
        // package offset of the zip64 end record.
        const Poco::UInt64 recordOffset = le(bytes + i - ZIP64_LOCATOR_SIZE + 8, 8);
        // recordOffset counts from the package's start, while bytes begins at tail.offset. With a
        // tail from 1000000, a record at 1000400 is at index 400; it must begin inside the tail
        // and end before the end record.
        if (recordOffset < tail.offset || recordOffset - tail.offset + ZIP64_END_MIN_SIZE > i) return tail.offset;
        // Byte 48 of the zip64 end record begins the directory's 64-bit offset.
        return le(bytes + (recordOffset - tail.offset) + 48, 8);
    }
    return tail.offset;
}

}

UpdateTreeCheck::UpdateTreeCheck(const Settings& settings): settings(settings)
{
}

UpdateTreeCheck::~UpdateTreeCheck() = default;

// Recording a finding does not stop the check; each caller decides whether the next step still
// makes sense.
void UpdateTreeCheck::error(const std::string& text)
{
    findings.push_back({Kind::Error, text});
}

void UpdateTreeCheck::warning(const std::string& text)
{
    findings.push_back({Kind::Warning, text});
}

void UpdateTreeCheck::note(const std::string& text)
{
    findings.push_back({Kind::Note, text});
}

// Runs the steps in the order in which they need each other: server address, package folder,
// descriptor, then signature, lines and packages. It returns early only when a step leaves nothing
// for the next to work on; otherwise findings pile up so that the maker sees them in one go.
std::vector<UpdateTreeCheck::Finding> UpdateTreeCheck::run()
{
    // Results of an earlier run are cleared, so the same object can run again.
    findings.clear();
    checked = 0;
    fetchLines.clear();
    fetchedBytes = 0;
    packageBytes = 0;
    previous.reset();
    // Called for its effect: the logger must be redirected before the first request or parse can
    // log anything.
    keptMessages();
    try
    {
        const std::string server = withoutTrailingSlashes(settings.server);
        const Poco::URI uri(server);
        if (uri.getScheme() != "https" || uri.getHost().empty())
        {
            error("not an https address: " + settings.server + " (drives use https addresses only)");
            return findings;
        }
        const std::string base = packageBase(server);
        // packageBase has already recorded why there is no address.
        if (base.empty()) return findings;
        const std::string descriptorAddress = base + vt::UPDATE_FILE_NAME;
        std::string descriptor;
        if (!fetchDescriptor(descriptorAddress, descriptor)) return findings;
        reportSequence(descriptor);
        if (!settings.publicKey.empty()) checkSignature(descriptorAddress, descriptor);
        else checkSignaturePresent(descriptorAddress);
        checkLines(descriptor);
        if (!settings.previous.empty())
        {
            // A previous release that cannot be read costs only the fetch estimate. Resetting
            // previous switches off countFetch and the summary line, and the checks of the tree
            // itself go on.
            try
            {
                previous = std::make_unique<PreviousRelease>(settings.previous);
                driveSource = std::make_unique<vt::updater::HttpUpdateSource>(server, RequestLimit::DEFAULT_BUDGET_MS, "");
                driveSource->locate();
            }
            catch (const Poco::Exception& e)
            {
                error("the previous release cannot be read: " + e.displayText());
                previous.reset();
            }
        }
        // Must be set before checkPackages, which calls countFetch, which looks up each package's
        // list digest here.
        entryListDigests = vt::updater::PackageEntryList::digestsIn(descriptor);
        checkPackages(base, descriptor);
        if (!settings.publicKey.empty()) checkEntryLists(base, descriptor);
        // Both totals have been summed up by countFetch during checkPackages, so this line has to
        // come after it.
        if (previous)
        {
            fetchLines.push_back("A drive at the previous release would fetch " + PreviousRelease::grouped(fetchedBytes)
                                 + " of " + PreviousRelease::grouped(packageBytes) + " bytes");
        }
    }
    catch (const Poco::Exception& e)
    {
        // Catches what no step handled itself, such as a scratch file that cannot be written. The
        // findings gathered so far are still returned.
        error("the check failed: " + e.displayText());
    }
    return findings;
}

// Asks the update API for the package folder and falls back to the default path when the reply is
// no use. An empty result means that the server could not be reached and that the error is already
// recorded.
std::string UpdateTreeCheck::packageBase(const std::string& server)
{
    const std::string fallback = server + vt::updater::HttpUpdateSource::DEFAULT_PACKAGE_PATH;
    Exchange api(server + "/api");
    std::string reply;
    try
    {
        std::istream& body = api.open();
        reply = HttpUtils::readBody(body, vt::updater::HttpUpdateSource::MAX_REPLY_SIZE, api.limit);
    }
    catch (const Poco::Exception& e)
    {
        // Nothing else on this server can be reached either.
        error(networkProblem(api.address, e));
        return "";
    }
    // The body of an error page is never parsed: without a 200 the name stays empty and the
    // fallback applies.
    const std::string named = api.found() ? vt::updater::ApiReply::packageBaseAddress(reply) : "";
    if (named.empty())
    {
        warning(Poco::format("the update API at %s (%s) names no https package folder: drives use %s", api.address,
                             api.status(), fallback));
        return fallback;
    }
    const Poco::URI checked(server);
    const Poco::URI names(named);
    if (names.getHost() != checked.getHost() || names.getPort() != checked.getPort())
        warning(Poco::format("the update API at %s names the package folder %s, on another server than %s: drives "
                             "fetch from there (was the tree published with another --server?)",
                             api.address, named, server));
    return named;
}

// The descriptor is meaningful only when this returns true: the body is read before the status is
// looked at, so after a failure it may hold an error page.
bool UpdateTreeCheck::fetchDescriptor(const std::string& address, std::string& descriptor)
{
    Exchange exchange(address);
    try
    {
        std::istream& body = exchange.open();
        descriptor = HttpUtils::readBody(body, vt::updater::HttpUpdateSource::MAX_DESCRIPTOR_SIZE, exchange.limit);
    }
    catch (const Poco::Exception& e)
    {
        error("descriptor: " + networkProblem(address, e));
        return false;
    }
    if (!exchange.found())
    {
        error("descriptor " + exchange.unavailable());
        return false;
    }
    return true;
}

void UpdateTreeCheck::reportSequence(const std::string& descriptor)
{
    const Poco::UInt64 sequence = UpdateSequence::of(descriptor);
    // 0 stands for a descriptor without a sequence, here and in checkSignature.
    if (sequence == 0)
    {
        note("the descriptor has no sequence (vtpackage sign and a signed publish set it)");
        return;
    }
    // sign sets the current UTC time in seconds, so the sequence dates the descriptor.
    const std::string date = sequence <= LAST_DATED_SEQUENCE
                                 ? Poco::DateTimeFormatter::format(
                                       Poco::Timestamp::fromEpochTime(static_cast<std::time_t>(sequence)),
                                       "%Y-%m-%d %H:%M:%S UTC")
                                 : "beyond any date";
    // The date is in UTC: sequence 86400 would read 1970-01-02 00:00:00 UTC.
    note(Poco::format("descriptor sequence %s, signed %s", std::to_string(sequence), date));
}

// Used when no public key was given, so only the presence of the signature can be told. The
// response's head is enough and the body is not read. What is an error in checkSignature is a
// warning here.
void UpdateTreeCheck::checkSignaturePresent(const std::string& address)
{
    Exchange exchange(address + ".sig");
    try
    {
        exchange.open();
    }
    catch (const Poco::Exception& e)
    {
        warning("signature: " + networkProblem(exchange.address, e));
        return;
    }
    if (!exchange.found())
        warning("the tree has no signature: signature " + exchange.unavailable()
                + ": drives built with a key refuse it");
    else
        note("a signature is there; give --public-key to check it as drives built with the key do");
}

// Goes from the key to the file to the signature to the age, and stops at the first failure. The
// sequence is judged only once the signature has been found good.
void UpdateTreeCheck::checkSignature(const std::string& address, const std::string& descriptor)
{
    std::unique_ptr<vt::updater::UpdateSignature> verifier;
    try
    {
        // Built before the request, so that an unusable key is reported without asking the server.
        verifier = std::make_unique<vt::updater::UpdateSignature>(settings.publicKey);
    }
    catch (const Poco::Exception& e)
    {
        error("the public key is refused: " + e.displayText());
        return;
    }
    Exchange exchange(address + ".sig");
    std::string signatureFile;
    try
    {
        std::istream& body = exchange.open();
        signatureFile = HttpUtils::readBody(body, vt::updater::UpdateSignature::MAX_FILE_SIZE + 1, exchange.limit);
    }
    catch (const Poco::Exception& e)
    {
        error("signature: " + networkProblem(exchange.address, e));
        return;
    }
    if (!exchange.found())
    {
        error("signature " + exchange.unavailable() + ": drives built with the key install nothing");
        return;
    }
    // The descriptor goes in byte for byte as it was fetched; any change, even of a line end,
    // would break the signature. An empty answer means that it verifies.
    const std::string problem = verifier->problemWith(descriptor, signatureFile);
    if (!problem.empty())
    {
        error("the signature does not verify: " + problem + ": drives built with the key install nothing");
        return;
    }
    const Poco::UInt64 sequence = UpdateSequence::of(descriptor);
    const auto now = static_cast<Poco::UInt64>(Poco::Timestamp().epochTime());
    // Both numbers are unsigned, so now > sequence is tested before the subtraction: a sequence 10
    // seconds ahead of this clock would otherwise give a huge age. Such a sequence gets no
    // warning.
    if (sequence == 0)
        warning("the signed descriptor has no \"vtupdate-sequence\" line: a drive cannot tell it from an older one "
                "(vtpackage sign adds it)");
    else if (now > sequence && now - sequence > static_cast<Poco::UInt64>(UpdateSequence::OLD_AGE_SECONDS))
        warning(Poco::format("the descriptor's sequence %s is more than 180 days old: drives log a warning",
                             std::to_string(sequence)));
}

// Gives each line to the same UpdateEntry parser that the package check relies on, and reports the
// lines it does not accept together with the message it logged.
void UpdateTreeCheck::checkLines(const std::string& descriptor)
{
    KeptMessages& kept = keptMessages();
    std::istringstream text(descriptor);
    std::string line;
    int number = 0;
    while (std::getline(text, line, '\n'))
    {
        // Counted before any line is skipped, so that the number is the line's place in the file.
        ++number;
        // Empty lines and the descriptor's other kinds of line (sequence, package digest, entry
        // list digest, retired package) are no package entries. Without this test they would be
        // reported as dropped. Each helper is given the one line as if it were a whole descriptor.
        if (line.empty() || UpdateSequence::of(line) != 0 || !vt::updater::PackageSha256::of(line).empty()
            || !vt::updater::PackageEntryList::digestsIn(line).empty() || !vt::updater::RetiredPackages::nameIn(line).empty())
        {
            continue;
        }
        // Leaves in texts only what the parse of this line logs, so that front() below is this
        // line's reason.
        kept.texts.clear();
        const UpdateEntry entry(line);
        if (entry.valid) continue;
        // Needed only for the count in the message, when the parser rejected the line without
        // logging why.
        const Poco::StringTokenizer fields(line, ":", Poco::StringTokenizer::TOK_TRIM);
        const std::string why = !kept.texts.empty()
                                    ? kept.texts.front()
                                    : Poco::format("it has %z fields where 8 are needed", fields.count());
        error(Poco::format("descriptor line %d is dropped by drives: %s: %s", number, why, line));
    }
}

// Fetches each package once, however many lines name it, and takes it as far as the mode allows: a
// sample looks at the start and the directory, a full check at the digest, the unpacked files and
// the check files. A package that fails is reported and the loop moves on to the next.
void UpdateTreeCheck::checkPackages(const std::string& base, const std::string& descriptor)
{
    std::istringstream text(descriptor);
    const std::unique_ptr<vt::updater::UpdateInfo> info(vt::updater::UpdateInfo::read(text));
    if (info->entries.empty())
    {
        error("the descriptor lists no package that drives read");
        return;
    }
    // The check files each package must hold, by package: one package may
    // be listed for several target folders.
    std::map<std::string, std::vector<Poco::SharedPtr<UpdateEntry>>> listed;
    // Keeps the descriptor's order for the requests and findings, since the map sorts by name.
    std::vector<std::string> order;
    for (const auto& entry : info->entries)
    {
        if (listed.count(entry->packageName) == 0) order.push_back(entry->packageName);
        listed[entry->packageName].push_back(entry);
    }
    // With a key the wrong size is an error, without one only a warning.
    const bool sizesBind = !settings.publicKey.empty();

    for (const auto& name : order)
    {
        // Size and package digest are taken from the package's first line; the check file of every
        // line is compared at the end of the loop.
        const UpdateEntry& first = *listed[name].front();
        const std::string address = fileAddress(base, name);
        // Removes its folder when the iteration ends, also by continue. It is declared before the
        // reader, so the reader is destroyed first and its files are still there until then.
        Poco::TemporaryFile scratch;
        Poco::File(FileUtils::join(scratch.path(), "unpacked")).createDirectories();
        vt::util::FileOperations files;
        vt::updater::OnePassReader package(FileUtils::join(scratch.path(), name),
                                             FileUtils::join(scratch.path(), "unpacked"), files);
        Exchange exchange(address);
        Poco::UInt64 received = 0;
        std::string start;
        std::string md5;
        try
        {
            std::istream& body = exchange.open();
            // Tested before anything is stored, so that an error page is not taken for package
            // data.
            if (!exchange.found())
            {
                error("package " + name + " " + exchange.unavailable());
                continue;
            }
            if (settings.sample)
            {
                start.resize(SAMPLE_BYTES);
                body.read(&start[0], static_cast<std::streamsize>(start.size()));
                // A package shorter than the sample ends the read early; gcount gives what really
                // came, and the padding is cut off.
                start.resize(static_cast<std::size_t>(body.gcount()));
            }
            else
            {
                std::ostream& out = package.receive();
                std::string block(READ_BLOCK, '\0');
                // A bound for a server that streams without end: the signed size, or what a size field can say.
                const Poco::UInt64 most = first.size > 0 ? static_cast<Poco::UInt64>(first.size) + 1 : 0x7fffffffULL;
                // The last block fails the read at the end of the data but still has a count:
                // 150000 bytes come as 65536, 65536 and 18928. The loop ends once received passes
                // most; the excess then shows as a wrong size.
                while (received <= most && (body.read(&block[0], static_cast<std::streamsize>(block.size())) || body.gcount() > 0))
                {
                    out.write(block.data(), body.gcount());
                    received += static_cast<Poco::UInt64>(body.gcount());
                    exchange.limit.extend(static_cast<std::size_t>(body.gcount()));
                }
                // A transfer cut short by the limit can look like a normal end. Testing it here
                // reports a broken transfer instead of a wrong size or digest.
                if (body.bad() || exchange.limit.ended()) throw Poco::IOException("the transfer broke off");
                md5 = package.endReceiving();
            }
        }
        catch (const Poco::Exception& e)
        {
            error("package " + name + ": " + networkProblem(address, e));
            continue;
        }
        ++checked;
        // Ranges are a matter of the server and not of the package, so the first package that
        // arrives is enough to test them.
        if (checked == 1) checkRanges(address);

        const bool announced = exchange.response.hasContentLength();
        // A sample never sees the whole package, so its length is the announced one, or 0 when the
        // server announces none.
        const Poco::UInt64 length =
            settings.sample ? (announced ? static_cast<Poco::UInt64>(exchange.response.getContentLength64()) : 0) : received;
        // Without a known length the descriptor's size stands in; a negative one is taken as 0,
        // since the cast would make it huge.
        if (previous) countFetch(listed[name], length > 0 ? length : static_cast<Poco::UInt64>(std::max<Poco::Int64>(0, first.size)));
        // Skipped when the descriptor gives no size, or when a sample has no announced length to
        // compare.
        if (first.size > 0 && (announced || !settings.sample) && length != static_cast<Poco::UInt64>(first.size))
        {
            const std::string text = Poco::format("package %s is %s bytes where the descriptor gives %s", name,
                                                  std::to_string(length), std::to_string(first.size));
            if (sizesBind) error(text + ": drives built with the key refuse it");
            else warning(text + ": the progress bar will be wrong");
        }
        // A sample ends here, because a digest or a check file can be judged only from the whole
        // package. A start shorter than the signature also fails the comparison.
        if (settings.sample)
        {
            if (start.compare(0, ZIP_SIGNATURE.size(), ZIP_SIGNATURE) != 0)
                error("package " + name + " does not start as a zip archive");
            else
                checkDirectory(name, address, start, FileUtils::join(scratch.path(), name));
            continue;
        }
        // With other bytes than the descriptor promises, findings about the contents would only
        // repeat this one, so the package is left here.
        if (md5 != first.packageMd5)
        {
            error(Poco::format("package %s has another digest: %s where the descriptor gives %s", name, md5,
                               first.packageMd5));
            continue;
        }
        // Nothing sets this: the verification takes a flag to stop it, and this check lets it run
        // to its end.
        const std::atomic<bool> cancelled{false};
        const vt::updater::UnpackResult unpacked = package.verifyUnpackedFiles(cancelled);
        if (!unpacked.verified)
        {
            for (const auto& problem : unpacked.problems) error("package " + name + " is refused by drives: " + problem);
            // Makes sure that a refusal without a stated problem still leaves an error.
            if (unpacked.problems.empty()) error("package " + name + " is refused by drives");
            continue;
        }
        std::map<std::string, std::string> digests;
        for (const auto& file : unpacked.files) digests[file.name] = file.md5;
        for (const auto& entry : listed[name])
        {
            // The name must match exactly, letter case included.
            const auto found = digests.find(entry->checkFile);
            if (found == digests.end())
                error(Poco::format("package %s does not hold its check file %s: drives install it again at every start",
                                   name, entry->checkFile));
            else if (found->second != entry->checkMd5)
                error(Poco::format("package %s's check file %s has digest %s where the descriptor gives %s: drives "
                                   "install it again at every start",
                                   name, entry->checkFile, found->second, entry->checkMd5));
        }
    }
}

// Adds one package to the estimate of what a drive at the previous release would fetch. It hands
// PreviousRelease two readers, one for the signed entry list and one for the package's directory,
// which add the bytes they receive to a counter and explain a failure in why. There must be at
// least one line.
void UpdateTreeCheck::countFetch(const std::vector<Poco::SharedPtr<UpdateEntry>>& lines, Poco::UInt64 length)
{
    const UpdateEntry& first = *lines.front();
    const auto read = [&](Poco::UInt64& bytes, std::string& why) {
        // The drive's reader says why it cannot read a directory at information level.
        KeptMessages& kept = keptMessages();
        // Cleared first, so that back() below can only be a message of this read.
        kept.texts.clear();
        Poco::Logger& logger = vt::util::getLogger();
        logger.setLevel(Poco::Message::PRIO_INFORMATION);
        auto entries = driveSource->readPackageDirectory(first.packageName, first.size,
                                                         [&bytes](Poco::UInt64 arrived) { bytes += arrived; });
        // Back to the level that the rest of the check expects; keptMessages does not set it
        // again.
        logger.setLevel(Poco::Message::PRIO_WARNING);
        if (!entries)
        {
            const std::string said = kept.texts.empty() ? "" : kept.texts.back();
            const std::string lead = "fetched whole: ";
            // Only the text after the lead is kept: a message ending in "fetched whole: no
            // directory" adds ": no directory" to the reason. A message without the lead adds
            // nothing.
            const std::size_t at = said.find(lead);
            why = "its directory cannot be read from the server"
                  + (at == std::string::npos ? std::string() : ": " + said.substr(at + lead.size()));
        }
        kept.texts.clear();
        return entries;
    };
    // Stays unset without a public key, as the digest that vouches for a list comes from a signed
    // descriptor.
    PreviousRelease::SignedListRead readSignedList;
    if (!settings.publicKey.empty())
    {
        readSignedList = [&](Poco::UInt64& bytes, std::string& why) -> std::optional<vt::updater::PackageEntryList> {
            const auto digest = entryListDigests.find(first.packageName);
            if (digest == entryListDigests.end())
            {
                why = "the signed descriptor gives no list of its entries";
                return std::nullopt;
            }
            const auto listed = driveSource->readEntryList(first.packageName,
                                                           [&bytes](Poco::UInt64 arrived) { bytes += arrived; });
            if (!listed)
            {
                why = "its signed list of entries cannot be read from the server";
                return std::nullopt;
            }
            try
            {
                // The digest from the descriptor decides whether the list is accepted. The list's
                // bytes have been counted by then, so a refused list still counts as fetched.
                return vt::updater::PackageEntryList::parseSigned(*listed, digest->second);
            }
            catch (const Poco::DataFormatException& e)
            {
                why = e.message();
                return std::nullopt;
            }
        };
    }
    const PreviousRelease::Fetch fetch = previous->fetchOf(lines, length, readSignedList, read);
    fetchLines.push_back(fetch.line);
    fetchedBytes += fetch.bytes;
    packageBytes += length;
}

// Checks, for each package, that the descriptor gives a digest for its entry list, that the list
// is served and that it matches. It records nothing but warnings.
void UpdateTreeCheck::checkEntryLists(const std::string& base, const std::string& descriptor)
{
    std::istringstream text(descriptor);
    const std::unique_ptr<vt::updater::UpdateInfo> info(vt::updater::UpdateInfo::read(text));
    const auto bound = vt::updater::PackageEntryList::digestsIn(descriptor);
    // A set, so that a package listed for several target folders is checked once.
    std::set<std::string> names;
    for (const auto& entry : info->entries) names.insert(entry->packageName);
    for (const auto& name : names)
    {
        // Not a fault: those drives fetch the package whole, as a program without the list does.
        const std::string consequence = ": drives built with the key fetch the package whole";
        const auto digest = bound.find(name);
        if (digest == bound.end())
        {
            warning("package " + name + " has no signed list of its entries (vtpackage sign writes it)" + consequence);
            continue;
        }
        const std::string address = fileAddress(base, name + vt::updater::PackageEntryList::FILE_SUFFIX);
        try
        {
            Exchange exchange(address);
            std::istream& body = exchange.open();
            if (!exchange.found())
            {
                warning("the list of the entries of package " + name + " is " + exchange.unavailable() + consequence);
                continue;
            }
            // The result is not kept: what counts is whether parseSigned throws.
            vt::updater::PackageEntryList::parseSigned(
                HttpUtils::readBody(body, vt::updater::PackageEntryList::MAX_FILE_SIZE, exchange.limit), digest->second);
        }
        catch (const Poco::DataFormatException& e)
        {
            // This handler must stay before the one for Poco::Exception, its base class, which
            // would otherwise report a refused list as a network problem.
            warning("the list of the entries of package " + name + " is refused by drives: " + e.message() + consequence);
        }
        catch (const Poco::Exception& e)
        {
            warning("the list of the entries of package " + name + ": " + networkProblem(address, e) + consequence);
        }
    }
}

void UpdateTreeCheck::checkRanges(const std::string& address)
{
    // As a drive resumes an interrupted download: the rest from a given byte.
    try
    {
        Exchange exchange(address);
        Poco::Net::NameValueCollection headers;
        // Starting at byte 1 asks for a real part, so a server that supports ranges has to answer
        // 206. The body is not read.
        headers.set("Range", "bytes=1-");
        exchange.open(headers);
        if (exchange.response.getStatus() != Poco::Net::HTTPResponse::HTTP_PARTIAL_CONTENT)
            warning(Poco::format("the server ignores ranges (%s to a range request for %s): an interrupted "
                                 "download starts again from its first byte",
                                 exchange.status(), address));
    }
    catch (const Poco::Exception& e)
    {
        warning("the range request for " + address + " failed: " + e.displayText());
    }
}

// Tests the package's directory without fetching the package: it gets the tail, finds where the
// directory starts, fetches the rest of the directory if needed, and lays the pieces at their
// offsets in a scratch file that ZipDirectory then walks. Failing to get the pieces is a warning;
// a directory that the walk refuses is an error.
void UpdateTreeCheck::checkDirectory(const std::string& name, const std::string& address, const std::string& start,
                                     const std::string& scratchFile)
{
    std::vector<Piece> pieces;
    try
    {
        // For a package smaller than this the tail is the whole package, at offset 0. It must stay
        // the first piece, since the total is read from it below.
        pieces.push_back(fetchPiece(address, "bytes=-" + std::to_string(TAIL_BYTES), TAIL_BYTES));
        const Poco::UInt64 from = directoryStart(pieces.back());
        const Poco::UInt64 to = pieces.back().offset;
        // from < to is tested first, because the unsigned difference would wrap when the directory
        // starts inside the tail.
        if (from < to && to - from > MAX_DIRECTORY_BYTES)
        {
            warning(Poco::format("package %s: its directory was not sampled: it is larger than %s bytes", name,
                                 std::to_string(MAX_DIRECTORY_BYTES)));
            return;
        }
        // Fetches only what lies before the tail. In a package of 1000000 bytes the tail starts at
        // 868928; a directory at 800000 needs "bytes=800000-868927", which is 68928 bytes. The
        // range's end is inclusive, hence to - 1.
        if (from < to)
            pieces.push_back(fetchPiece(address, Poco::format("bytes=%s-%s", std::to_string(from), std::to_string(to - 1)),
                                        static_cast<std::size_t>(to - from)));
    }
    catch (const Poco::Exception& e)
    {
        warning("package " + name + ": its directory was not sampled: " + e.displayText());
        return;
    }

    // The file a drive's reader walks: the package's size, with what was fetched in its place.
    {
        std::ofstream out(scratchFile, std::ios::binary | std::ios::trunc);
        // Cut to the package's size, so that the scratch file does not grow longer than the
        // package.
        out.write(start.data(), static_cast<std::streamsize>(std::min<Poco::UInt64>(start.size(), pieces.front().total)));
        for (const auto& piece : pieces)
        {
            // Seeking past the end leaves a gap that reads as zeros. The offsets stored in the
            // archive therefore still point to the right places.
            out.seekp(static_cast<std::streamoff>(piece.offset));
            out.write(piece.bytes.data(), static_cast<std::streamsize>(piece.bytes.size()));
        }
        out.close();
        // Tested after close, which flushes: a full disk may show only then. The exception is not
        // caught here and ends the run with an error, since the fault lies with this machine and
        // not with the package.
        if (!out) throw Poco::WriteFileException(scratchFile);
    }
    try
    {
        // The callback ignores the entries, since only an exception from the walk matters here.
        vt::updater::ZipDirectory::walkDirectory(scratchFile, [](const vt::updater::ArchiveEntry&, Poco::UInt64, Poco::UInt16) {});
    }
    catch (const Poco::Exception& e)
    {
        error("package " + name + " is refused by drives: " + e.displayText());
    }
}

} }
