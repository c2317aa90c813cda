// Keeps a signed descriptor's sequence from going back on this drive.
#include "vtupdater/descriptor/UpdateSequence.h"

#include "vtutil/FileDescriptor.h"
#include "vtutil/FileUtils.h"
#include "vtutil/Logging.h"

#include <Poco/Error.h>
#include <Poco/Exception.h>
#include <Poco/NumberParser.h>
#include <Poco/Timestamp.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Set by the build (CMake option VT_UPDATE_MIN_SEQUENCE, as a text) on this file alone.
#ifndef VT_UPDATE_MIN_SEQUENCE
#error "VT_UPDATE_MIN_SEQUENCE must be defined by the build (0 for none)"
#endif

namespace vt { namespace updater {

using vt::util::getLogger;

const char* const UpdateSequence::STATE_FILE = "vtupdate.sequence";
const char* const UpdateSequence::COPY_FILE = "vtupdate.sequence.2";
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
    // The highest number stays: one past it would wrap round to below every drive's.
    if (previous == std::numeric_limits<Poco::UInt64>::max()) return previous;
    const auto now = static_cast<Poco::UInt64>(Poco::Timestamp().epochTime());
    return std::max(now, previous + 1);
}

UpdateSequence::UpdateSequence(const std::string& libraryDir, Poco::UInt64 minimum):
    libraryDir(libraryDir),
    stateFile(vt::util::FileUtils::join(libraryDir, STATE_FILE)),
    copyFile(vt::util::FileUtils::join(libraryDir, COPY_FILE)),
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
    const StateCopy first = readCopy(stateFile);
    const StateCopy second = readCopy(copyFile);
    if (first.value || second.value) return std::max(first.value.value_or(0), second.value.value_or(0));
    if ((!first.damaged && !second.damaged) || warnedDamaged) return 0;
    warnedDamaged = true;
    poco_warning_f1(getLogger(), "Update sequence file damaged, using the built-in minimum: %s", stateFile);
    poco_warning_f2(getLogger(), "Neither copy is usable: %s; %s", first.problem.empty() ? "missing" : first.problem,
                    second.problem.empty() ? "missing" : second.problem);
    return 0;
}

UpdateSequence::StateCopy UpdateSequence::readCopy(const std::string& path)
{
    StateCopy copy;
    // Never a link, a FIFO (opening one would wait for a writer) or a
    // device: only a small regular file of ours.
    vt::util::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!file.isOpen())
    {
        if (errno == ENOENT) return copy;
        copy.damaged = true;
        copy.problem = path + ": " + Poco::Error::getMessage(errno);
        return copy;
    }
    struct stat status = {};
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode))
    {
        copy.damaged = true;
        copy.problem = path + ": not a regular file";
        return copy;
    }
    char bytes[MAX_STATE_SIZE + 1];
    const ssize_t got = ::read(file.get(), bytes, sizeof bytes);
    std::string content = got > 0 ? std::string(bytes, static_cast<std::size_t>(got)) : std::string();
    // The line end is the copy's check: a cut leaves a copy empty, short of
    // it, or holding an earlier number, never a higher one.
    if (!content.empty() && content.back() == '\n') content.pop_back();
    else content.clear();
    copy.value = decimal(content);
    if (!copy.value)
    {
        copy.damaged = true;
        copy.problem = path + ": not a sequence";
    }
    return copy;
}

void UpdateSequence::store(Poco::UInt64 sequence, vt::util::FileOperations& files)
{
    // Two copies, each written in place and forced onto the drive before the
    // other is touched: a cut damages at most the one being written, and the
    // other still holds the old number or the new one. (A rename is no help
    // on a FAT stick, where it is two writes a cut can split.)
    try
    {
        files.makeFolders(libraryDir);
        for (const std::string& path : {stateFile, copyFile})
        {
            files.writeFile(path, [&](std::ostream& out) { out << text(sequence) << "\n"; });
            files.sync(path);
        }
        files.sync(libraryDir);
    }
    catch (const Poco::Exception& e)
    {
        poco_warning_f1(getLogger(), "Could not keep the update sequence: %s", e.displayText());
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
