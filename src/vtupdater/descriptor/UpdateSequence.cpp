// Keeps a signed descriptor's sequence from going back on this drive.
#include "vtupdater/descriptor/UpdateSequence.h"

#include "vtutil/FileUtils.h"
#include "vtutil/Logging.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/FileStream.h>
#include <Poco/NumberParser.h>
#include <Poco/StreamCopier.h>
#include <Poco/Timestamp.h>

#include <algorithm>
#include <cctype>

// Set by the build (CMake option VT_UPDATE_MIN_SEQUENCE, as a text) on this file alone.
#ifndef VT_UPDATE_MIN_SEQUENCE
#error "VT_UPDATE_MIN_SEQUENCE must be defined by the build (0 for none)"
#endif

namespace vt { namespace updater {

using vt::util::getLogger;

const char* const UpdateSequence::STATE_FILE = "vtupdate.sequence";
const char* const UpdateSequence::LINE_PREFIX = "vtupdate-sequence ";

namespace {

/// The state file holds the number and a line end; anything longer is damaged.
const std::size_t MAX_STATE_SIZE = 64;

/// The value of text when it is decimal digits alone that fit 64 bits.
std::optional<Poco::UInt64> decimal(const std::string& text)
{
    if (text.empty() || text.size() > 20) return std::nullopt;
    if (!std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) != 0; }))
        return std::nullopt;
    Poco::UInt64 value = 0;
    if (!Poco::NumberParser::tryParseUnsigned64(text, value)) return std::nullopt;
    return value;
}

/// The sequence a line carries, if it is a sequence line.
std::optional<Poco::UInt64> sequenceOfLine(std::string line)
{
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string prefix = UpdateSequence::LINE_PREFIX;
    if (line.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    return decimal(line.substr(prefix.size()));
}

/// Calls visit(start, length) for each line of text (without its line feed)
/// until it answers true.
template <typename Visit>
void forEachLine(const std::string& text, Visit visit)
{
    std::size_t start = 0;
    while (start < text.size())
    {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (visit(start, end - start)) return;
        start = end + 1;
    }
}

std::string text(Poco::UInt64 value)
{
    return std::to_string(value);
}

}

Poco::UInt64 UpdateSequence::builtInMinimum()
{
    // The build has checked that it is decimal digits that fit.
    return decimal(VT_UPDATE_MIN_SEQUENCE).value_or(0);
}

Poco::UInt64 UpdateSequence::of(const std::string& descriptor)
{
    Poco::UInt64 found = 0;
    forEachLine(descriptor, [&](std::size_t start, std::size_t length) {
        const auto sequence = sequenceOfLine(descriptor.substr(start, length));
        if (sequence) found = *sequence;
        return sequence.has_value();
    });
    return found;
}

std::string UpdateSequence::withSequence(const std::string& descriptor, Poco::UInt64 sequence)
{
    const std::string line = LINE_PREFIX + text(sequence);
    std::string result = descriptor;
    bool replaced = false;
    forEachLine(descriptor, [&](std::size_t start, std::size_t length) {
        std::string old = descriptor.substr(start, length);
        if (!sequenceOfLine(old)) return false;
        // A carriage return stays where it was, so that the line ends keep their style.
        const bool crlf = !old.empty() && old.back() == '\r';
        result = descriptor.substr(0, start) + line + (crlf ? "\r" : "") + descriptor.substr(start + length);
        replaced = true;
        return true;
    });
    if (replaced) return result;
    if (!result.empty() && result.back() != '\n') result += '\n';
    return result + line + "\n";
}

Poco::UInt64 UpdateSequence::next(Poco::UInt64 previous)
{
    const auto now = static_cast<Poco::UInt64>(Poco::Timestamp().epochTime());
    return std::max(now, previous + 1);
}

UpdateSequence::UpdateSequence(const std::string& libraryDir, Poco::UInt64 minimum):
    libraryDir(libraryDir),
    stateFile(vt::util::FileUtils::join(libraryDir, STATE_FILE)),
    minimum(minimum)
{
}

Poco::SharedPtr<UpdateInfo> UpdateSequence::admit(UpdateInfo* read, Read which, vt::util::FileOperations& files)
{
    Poco::SharedPtr<UpdateInfo> info(read);
    if (!info->signedSequence) return info;
    const Poco::UInt64 sequence = *info->signedSequence;

    const Poco::UInt64 lastUsed = std::max(stored(), minimum);
    if (sequence < lastUsed)
    {
        poco_warning_f2(getLogger(), "Update descriptor not used: older than the one last used (sequence %s, last used %s)",
                        text(sequence), text(lastUsed));
        return new UpdateInfo;
    }
    if (which == Read::Run && checked && sequence < *checked)
    {
        poco_warning_f2(getLogger(),
                        "Update descriptor not used: older than the one read at start (sequence %s, at start %s)",
                        text(sequence), text(*checked));
        return new UpdateInfo;
    }
    if (which == Read::Check) checked = sequence;
    warnWhenOld(sequence);
    if (sequence > lastUsed) store(sequence, files);
    return info;
}

Poco::UInt64 UpdateSequence::stored() const
{
    try
    {
        Poco::File file(stateFile);
        if (!file.exists()) return 0;
        std::string content;
        Poco::FileInputStream in(stateFile, std::ios::in | std::ios::binary);
        Poco::StreamCopier::copyToString(in, content, MAX_STATE_SIZE + 1);
        if (!content.empty() && content.back() == '\n') content.pop_back();
        const auto value = decimal(content);
        if (value) return *value;
        poco_warning_f1(getLogger(), "Update sequence file damaged, using the built-in minimum: %s", stateFile);
    }
    catch (const Poco::Exception& e)
    {
        poco_warning_f1(getLogger(), "Update sequence file unreadable, using the built-in minimum: %s", e.displayText());
    }
    return 0;
}

void UpdateSequence::store(Poco::UInt64 sequence, vt::util::FileOperations& files)
{
    // Written beside, forced onto the drive, then renamed over the old one:
    // a pulled drive keeps either the old number or the new one.
    const std::string part = stateFile + ".part";
    try
    {
        files.makeFolders(libraryDir);
        files.writeFile(part, [&](std::ostream& out) { out << text(sequence) << "\n"; });
        files.sync(part);
        files.rename(part, stateFile);
        files.sync(libraryDir);
    }
    catch (const Poco::Exception& e)
    {
        poco_warning_f1(getLogger(), "Could not keep the update sequence: %s", e.displayText());
        try
        {
            files.remove(part);
        }
        catch (const Poco::Exception&)
        {
        }
    }
}

void UpdateSequence::warnWhenOld(Poco::UInt64 sequence)
{
    // 0 is a descriptor that carries no sequence at all: nothing to date.
    if (warnedOld || sequence == 0) return;
    const auto now = static_cast<Poco::UInt64>(Poco::Timestamp().epochTime());
    if (now <= sequence || now - sequence <= static_cast<Poco::UInt64>(OLD_AGE_SECONDS)) return;
    warnedOld = true;
    poco_warning_f1(getLogger(),
                    "Update descriptor is more than 180 days older than this computer's clock (sequence %s): "
                    "the update server may be holding back newer updates",
                    text(sequence));
}

} }
