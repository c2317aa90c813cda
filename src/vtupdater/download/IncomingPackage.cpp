// What a source writes a package into: lengths, resumes and size bounds.
#include "vtupdater/download/IncomingPackage.h"

#include "vtutil/Logging.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/FileStream.h>
#include <Poco/Format.h>

#include <algorithm>
#include <limits>

namespace vt { namespace updater {

namespace {

/// Longer than any validator a server sends; a longer file is no validator of ours.
const std::size_t MAX_VALIDATOR_SIZE = 1024;

}

IncomingPackage::IncomingPackage(OnePassReader& package, vt::util::DownloaderCallback& progress,
                                 const std::string& validatorFile, const DroppedBytes& dropped):
    package(package),
    chunks(progress),
    validatorFile(validatorFile),
    dropped(dropped)
{
}

Poco::UInt64 IncomingPackage::received() const
{
    return package.received();
}

std::optional<std::string> IncomingPackage::validator() const
{
    if (validatorFile.empty()) return std::string();
    try
    {
        if (!Poco::File(validatorFile).exists()) return std::string();
        Poco::FileInputStream in(validatorFile, std::ios::binary);
        std::string text(MAX_VALIDATOR_SIZE + 1, '\0');
        in.read(&text[0], static_cast<std::streamsize>(text.size()));
        text.resize(static_cast<std::size_t>(in.gcount()));
        // Only visible ASCII and spaces, as entity tags and dates are: a
        // damaged file must not put a NUL or a line break into a request.
        const bool printable = std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
        if (text.size() > MAX_VALIDATOR_SIZE || !printable) return std::nullopt;
        return text;
    }
    catch (const Poco::Exception& e)
    {
        poco_warning_f1(vt::util::getLogger(), "Cannot read the validator of a kept package: %s", e.displayText());
        return "";
    }
}

void IncomingPackage::expectLength(Poco::UInt64 bytes)
{
    lengthGiven = true;
    length = received() + bytes;
    if (signedSize > 0 && length > signedSize)
    {
        refuse(Poco::format("Package refused: the server announces %s bytes where the signed descriptor gives %s",
                            std::to_string(length), std::to_string(signedSize)));
    }
    // The kept bytes were on the drive when its free space was measured.
    const std::string problem = package.expectIncoming(length - package.kept());
    if (!problem.empty()) refuse(problem);
}

bool IncomingPackage::lengthKnown() const
{
    return lengthGiven;
}

bool IncomingPackage::lengthReached() const
{
    return lengthGiven && received() >= length;
}

Poco::UInt64 IncomingPackage::room() const
{
    Poco::UInt64 end = lengthGiven ? length : std::numeric_limits<Poco::UInt64>::max();
    if (signedSize > 0) end = std::min(end, signedSize);
    const Poco::UInt64 now = received();
    const Poco::UInt64 left = end > now ? end - now : 0;
    // A length given was held to the drive's room before the first byte.
    return lengthGiven ? left : std::min(left, package.driveRoom().left());
}

void IncomingPackage::overran(const std::string& packageName)
{
    const Poco::UInt64 now = received();
    if (lengthGiven && now >= length)
    {
        poco_warning_f2(vt::util::getLogger(), "The server sent more of %s than the %s bytes it gave; the rest is not taken",
                        packageName, std::to_string(length));
        return;
    }
    if (signedSize > 0 && now >= signedSize)
    {
        refuse(Poco::format("Package refused: the server sent more than the %s bytes the signed descriptor gives",
                            std::to_string(signedSize)));
    }
    refuse(package.driveRoom().unannouncedProblem());
}

void IncomingPackage::replyEnded()
{
    ended = true;
}

void IncomingPackage::bindToSignedSize(Poco::Int64 size)
{
    signedSize = size > 0 ? static_cast<Poco::UInt64>(size) : 0;
}

std::ostream& IncomingPackage::output()
{
    if (placed) return package.output();
    return fromStart("");
}

std::ostream& IncomingPackage::fromStart(const std::string& validator)
{
    const Poco::UInt64 before = received();
    std::ostream& stream = package.receiving() && before == 0 ? package.output() : package.receive();
    placed = true;
    lengthGiven = false;
    ended = false;
    if (before > 0 && dropped) dropped(before);
    keepValidator(validator);
    return stream;
}

std::ostream& IncomingPackage::rest()
{
    if (received() == 0) throw Poco::IllegalStateException("No bytes of the package to continue");
    placed = true;
    lengthGiven = false;
    ended = false;
    return package.output();
}

void IncomingPackage::keepValidator(const std::string& validator)
{
    if (validatorFile.empty()) return;
    try
    {
        if (validator.empty())
        {
            Poco::File file(validatorFile);
            if (file.exists()) file.remove();
            return;
        }
        Poco::FileOutputStream out(validatorFile, std::ios::binary | std::ios::trunc);
        out << validator;
        out.close();
    }
    catch (const Poco::Exception& e)
    {
        // Without it the package is still fetched; a later resume only asks without If-Range.
        poco_warning_f1(vt::util::getLogger(), "Cannot keep the validator of a package: %s", e.displayText());
    }
}

vt::util::DownloaderCallback& IncomingPackage::progress()
{
    return bound;
}

bool IncomingPackage::refused() const
{
    return wasRefused;
}

void IncomingPackage::refuse(const std::string& problem)
{
    poco_warning(vt::util::getLogger(), problem);
    wasRefused = true;
    throw Poco::IOException(problem);
}

void IncomingPackage::Arrivals::progress(int count)
{
    if (!owner.lengthGiven && count > 0) owner.package.driveRoom().arrive(static_cast<Poco::UInt64>(count));
    owner.chunks.progress(count);
}

bool IncomingPackage::complete() const
{
    return ended;
}

} }
