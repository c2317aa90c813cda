// 64-bit file offsets also in the i386 build of the tests.
#define _FILE_OFFSET_BITS 64

#include "support/WriteLog.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <sstream>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vt { namespace test {

namespace {

const std::uint64_t LOG_MAGIC = 0x6a736677736872ULL;
const std::uint64_t LOG_VERSION = 1;
// The fields of the super block that are read: three 8-byte numbers and one of 4 bytes, 8 + 8 + 8
// + 4 = 28.
const std::size_t SUPER_BYTES = 28;
// Four 8-byte numbers open an entry. This is also the smallest sector size accepted, so that a
// header fits its sector and sector - HEADER_BYTES cannot wrap.
const std::size_t HEADER_BYTES = 32;
// An entry with a bit outside this set is not valid, which is one of the ways the end of the log
// is found.
const std::uint64_t KNOWN_FLAGS = LOG_FLUSH | LOG_FUA | LOG_DISCARD | LOG_MARK | LOG_METADATA;

// Goes from the highest byte down, shifting what it has by 8 each time, so neither the machine's
// byte order nor the alignment of p matters: the bytes 00 02 and then six zeros give 512. The
// caller makes sure that 8 bytes are there.
std::uint64_t le64(const unsigned char* p)
{
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | p[i];
    return value;
}

std::uint32_t le32(const unsigned char* p)
{
    // Each byte is widened before its shift: an unsigned char would otherwise become a signed int,
    // and a top byte of 128 or more shifted by 24 does not fit one.
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// True for n = 0, also with a null p. That is how an empty log file, which has no mapping, passes
// as one whose super block is still zero.
bool allZero(const unsigned char* p, std::size_t n)
{
    return std::all_of(p, p + n, [](unsigned char c) { return c == 0; });
}

// Reads errno, so it has to be called straight after the call that failed, before another one can
// change it.
std::string systemError(const std::string& what, const std::string& path)
{
    return what + " " + path + ": " + std::strerror(errno);
}

/// A file descriptor closed on every way out.
class FileHandle
{
public:
    // Does not throw when the open fails: the caller checks fd() and builds the message while
    // errno still tells why. The mode counts just for a call that may create the file.
    FileHandle(const std::string& path, int flags, mode_t mode = 0): _fd(::open(path.c_str(), flags | O_CLOEXEC, mode))
    {
    }
    ~FileHandle()
    {
        if (_fd >= 0) ::close(_fd);
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    int fd() const { return _fd; }
    /// Closes now, so that a failed close of a written file is seen.
    int close()
    {
        const int result = ::close(_fd);
        // Keeps the destructor from closing the same number again, which by then may belong to
        // another file.
        _fd = -1;
        return result;
    }

private:
    int _fd;
};

std::uint64_t parseNumber(const std::string& text, const std::string& line)
{
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    const auto result = std::from_chars(text.data(), end, value);
    // from_chars takes no sign and no leading space for an unsigned number and stops at the first
    // character that is not a digit, so "12x" is caught by the pointer, "-1" and a number over 64
    // bits by the error code.
    if (text.empty() || result.ec != std::errc() || result.ptr != end)
        throw WriteLogError("bad state \"" + line + "\": \"" + text + "\" is not a decimal number");
    return value;
}

/// A number in [0, n) from the generator, the same on every machine (the
/// standard library's distributions are not): draws below the largest
/// multiple of n are taken, the others drawn again.
std::uint64_t drawBelow(std::mt19937_64& generator, std::uint64_t n)
{
    // In unsigned arithmetic 0 - n is 2^64 - n, so this is 2^64 mod n. For n = 10 it is 6: the
    // draws 0..5 are thrown away, and the 2^64 - 6 values left are a multiple of 10, so each
    // remainder is equally likely. n must not be 0; the callers pass at least 1.
    const std::uint64_t rejectedBelow = (0 - n) % n;
    std::uint64_t value = generator();
    while (value < rejectedBelow) value = generator();
    return value % n;
}

void writeAll(int fd, const unsigned char* bytes, std::uint64_t length, std::uint64_t offset, const std::string& path)
{
    while (length > 0)
    {
        // At most 1 GiB at a time, which fits size_t and ssize_t in a 32-bit build too. A 3 GiB
        // write takes three calls if none comes back short.
        const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(length, 1 << 30));
        const ssize_t written = ::pwrite(fd, bytes, chunk, static_cast<off_t>(offset));
        if (written < 0 && errno == EINTR) continue;
        // A result of 0 is treated as a failure as well, since going round again without progress
        // might not end. A short write is no failure: the three steps below move on by what was
        // written.
        if (written <= 0) throw WriteLogError(systemError("cannot write", path));
        bytes += written;
        length -= static_cast<std::uint64_t>(written);
        offset += static_cast<std::uint64_t>(written);
    }
}

void zeroRange(int fd, std::uint64_t offset, std::uint64_t length, const std::string& path)
{
    // A punched hole reads as zeros and takes no space; KEEP_SIZE has to go with it and leaves the
    // file's length alone. Whatever makes this call fail, the zeros are then written out below,
    // and a lasting error of the file shows up there.
    if (::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                    static_cast<off_t>(length)) == 0)
        return;
    // Shared by all calls, 1 MiB that is filled once, on the first call that needs it.
    static const std::vector<unsigned char> zeros(1 << 20);
    while (length > 0)
    {
        const std::uint64_t chunk = std::min<std::uint64_t>(length, zeros.size());
        writeAll(fd, zeros.data(), chunk, offset, path);
        offset += chunk;
        length -= chunk;
    }
}

/// Copies [offset, offset + length) of in to the same place in out: in the
/// kernel where it can, else through a buffer.
void copyRange(int in, int out, std::uint64_t offset, std::uint64_t length, const std::string& basePath,
               const std::string& outPath)
{
    // With its own offsets the call leaves the positions of both descriptors alone and moves these
    // two on itself, so the loop has just left to update.
    loff_t inOffset = static_cast<loff_t>(offset), outOffset = static_cast<loff_t>(offset);
    std::uint64_t left = length;
    while (left > 0)
    {
        const ssize_t copied = ::copy_file_range(in, &inOffset, out, &outOffset,
                                                 static_cast<std::size_t>(std::min<std::uint64_t>(left, 1 << 30)), 0);
        if (copied < 0 && errno == EINTR) continue;
        // Not reported as an error: the two files may lie where the kernel cannot copy between
        // them. The loop below takes over with what is left and reports a real read or write error
        // itself.
        if (copied <= 0) break;
        left -= static_cast<std::uint64_t>(copied);
    }
    std::vector<unsigned char> buffer;
    // The first byte not yet copied. With offset 4096, length 10000 and 4000 bytes left, the
    // buffer loop starts at 4096 + 6000 = 10096.
    std::uint64_t at = offset + (length - left);
    while (left > 0)
    {
        // The buffer is made at the first need, so a range the kernel copied whole costs no
        // memory.
        if (buffer.empty()) buffer.resize(1 << 20);
        const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
        const ssize_t got = ::pread(in, buffer.data(), chunk, static_cast<off_t>(at));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw WriteLogError(systemError("cannot read", basePath));
        if (got == 0) throw WriteLogError("cannot read " + basePath + ": it became shorter while being copied");
        writeAll(out, buffer.data(), static_cast<std::uint64_t>(got), at, outPath);
        at += static_cast<std::uint64_t>(got);
        left -= static_cast<std::uint64_t>(got);
    }
}

/// Copies the data of in (size bytes) into out, which is already that long
/// and all hole, so that a sparse base stays sparse and only its data is read.
void copySparse(int in, int out, std::uint64_t size, const std::string& basePath, const std::string& outPath)
{
    std::uint64_t offset = 0;
    while (offset < size)
    {
        // Finds the next data at or after offset. ENXIO means that just a hole follows, and out
        // has that already. In a 1 MiB base with data at 65536..131071, the first round copies
        // those 65536 bytes and the second ends here.
        const off_t data = ::lseek(in, static_cast<off_t>(offset), SEEK_DATA);
        if (data < 0 && errno == ENXIO) return;
        if (data < 0 && errno == EINVAL)
        {
            // A file system that cannot tell holes: all of it is data.
            copyRange(in, out, offset, size - offset, basePath, outPath);
            return;
        }
        if (data < 0) throw WriteLogError(systemError("cannot find the data of", basePath));
        // The end of a file counts as a hole, so data that runs up to the last byte has an end
        // too.
        const off_t hole = ::lseek(in, data, SEEK_HOLE);
        if (hole < 0) throw WriteLogError(systemError("cannot find the holes of", basePath));
        const std::uint64_t end = std::min<std::uint64_t>(static_cast<std::uint64_t>(hole), size);
        copyRange(in, out, static_cast<std::uint64_t>(data), end - static_cast<std::uint64_t>(data), basePath, outPath);
        offset = end;
    }
}

}

WriteLog::WriteLog(const std::string& path): _path(path)
{
    // Needed just while the constructor runs: a mapping stays valid after its descriptor is
    // closed.
    FileHandle file(path, O_RDONLY);
    if (file.fd() < 0) throw WriteLogError(systemError("cannot open", path));
    struct stat status;
    if (::fstat(file.fd(), &status) != 0) throw WriteLogError(systemError("cannot read", path));
    _size = static_cast<std::uint64_t>(status.st_size);
    // In a 32-bit build size_t is narrower than _size, and the casts to it below would cut a
    // larger length down without a word.
    if (_size > std::numeric_limits<std::size_t>::max())
        throw WriteLogError(path + ": the log is too big for this machine's address space");
    // mmap refuses a length of 0, so an empty file leaves _bytes null and readEntries has to do
    // without it.
    if (_size > 0)
    {
        void* mapped = ::mmap(nullptr, static_cast<std::size_t>(_size), PROT_READ, MAP_PRIVATE, file.fd(), 0);
        if (mapped == MAP_FAILED) throw WriteLogError(systemError("cannot map", path));
        _bytes = static_cast<const unsigned char*>(mapped);
    }
    // The destructor does not run for an object whose constructor throws, so the mapping is
    // released here.
    try
    {
        readEntries();
    }
    catch (...)
    {
        if (_bytes) ::munmap(const_cast<unsigned char*>(_bytes), static_cast<std::size_t>(_size));
        throw;
    }
}

WriteLog::~WriteLog()
{
    if (_bytes) ::munmap(const_cast<unsigned char*>(_bytes), static_cast<std::size_t>(_size));
}

void WriteLog::readEntries()
{
    // Up to the first 512 bytes decide whether a super block is there. If they are all zero,
    // _countedEntries stays 0 and _sectorSize stays 512; a shorter file is looked at as far as it
    // goes.
    const std::size_t superLength = static_cast<std::size_t>(std::min<std::uint64_t>(_size, 512));
    if (!allZero(_bytes, superLength))
    {
        if (_size < SUPER_BYTES)
            throw WriteLogError(_path + ": " + std::to_string(_size) + " bytes are too short for a super block");
        if (le64(_bytes) != LOG_MAGIC) throw WriteLogError(_path + ": byte 0: not a write log (bad magic)");
        if (le64(_bytes + 8) != LOG_VERSION)
            throw WriteLogError(_path + ": byte 8: log version " + std::to_string(le64(_bytes + 8)) +
                                " is not known");
        _countedEntries = le64(_bytes + 16);
        _sectorSize = le32(_bytes + 24);
        // A power of two has one bit set, so it shares none with the number below it: 512 & 511 is
        // 0, while 768 & 767 is 512 and is refused.
        if (_sectorSize < HEADER_BYTES || _sectorSize >= (1u << 24) || (_sectorSize & (_sectorSize - 1)) != 0)
            throw WriteLogError(_path + ": byte 24: sector size " + std::to_string(_sectorSize) + " is not valid");
    }

    // Widened to 64 bits so that the products and offsets below are computed in 64 bits.
    const std::uint64_t sector = _sectorSize;
    std::uint64_t offset = sector;
    // Ends by return or throw alone: the first entry with a problem is either damage or the end of
    // the log, and the count in the super block decides which.
    for (std::uint64_t index = 0;; ++index)
    {
        // Why the entry at offset is not one; empty when it is.
        std::string problem;
        WriteLogEntry entry;
        std::uint64_t next = 0;
        // The first test keeps the subtraction from wrapping: in an empty file offset is 512 and
        // _size 0.
        if (offset > _size || _size - offset < sector)
            problem = "the log ends inside its header";
        else
        {
            const unsigned char* header = _bytes + offset;
            entry.sector = le64(header);
            entry.sectorCount = le64(header + 8);
            entry.flags = le64(header + 16);
            // Comes from the file unchecked. The tests on marks and data_len have to stand before
            // the one for zero bytes: they bound it to sector - HEADER_BYTES, 480 for 512-byte
            // sectors, and without that the scan would run past the header's sector.
            const std::uint64_t dataLength = le64(header + 24);
            entry.dataOffset = offset + sector;
            const bool mark = entry.flags & LOG_MARK;
            // The largest sector count whose length in bytes still fits 64 bits, 2^55 - 1 for
            // 512-byte sectors. The test below subtracts from it instead of adding sector and
            // count, whose sum could wrap. The multiplications for LoggedWrite rely on it.
            const std::uint64_t maxSectors = std::numeric_limits<std::uint64_t>::max() / sector;
            if (entry.flags & ~KNOWN_FLAGS)
                problem = "unknown flags 0x" + [&] {
                    std::ostringstream hex;
                    hex << std::hex << entry.flags;
                    return hex.str();
                }();
            else if (mark && (entry.flags != LOG_MARK || entry.sectorCount != 0 || dataLength == 0 ||
                              dataLength > sector - HEADER_BYTES))
                problem = "a mark with sectors, other flags or a text that does not fit its sector";
            else if (!mark && dataLength != 0)
                problem = "data_len " + std::to_string(dataLength) + " on an entry that is not a mark";
            else if (!allZero(header + HEADER_BYTES + dataLength, sector - HEADER_BYTES - dataLength))
                problem = "the unused bytes of its header are not zero";
            else if (!mark && !(entry.flags & LOG_FLUSH) && entry.sectorCount == 0)
                problem = "a write of no sectors";
            else if (entry.sectorCount > maxSectors || entry.sector > maxSectors - entry.sectorCount)
                problem = "sectors " + std::to_string(entry.sector) + "+" + std::to_string(entry.sectorCount) +
                          " lie past any drive";
            else
            {
                // A discard names the sectors it clears but has none of them in the log, so the
                // next header follows its own directly.
                const std::uint64_t dataSectors = (entry.flags & LOG_DISCARD) ? 0 : entry.sectorCount;
                // Divides what is left of the file rather than multiplying the count, so a huge
                // count cannot wrap into one that seems to fit.
                if (dataSectors > (_size - entry.dataOffset) / sector)
                    problem = "the log ends inside its " + std::to_string(dataSectors) + " sectors of data";
                else
                {
                    // With 512-byte sectors, an entry at byte 512 that writes 8 sectors has its
                    // data at 1024 and the next header at 1024 + 4096 = 5120.
                    next = entry.dataOffset + dataSectors * sector;
                    if (mark) entry.mark.assign(reinterpret_cast<const char*>(header + HEADER_BYTES), dataLength);
                }
            }
        }
        if (!problem.empty())
        {
            // index counts from 0: with 3 entries counted, a bad entry 2 is an error, and a bad
            // entry 3 ends the log quietly.
            if (index < _countedEntries)
                throw WriteLogError(_path + ": entry " + std::to_string(index) + " at byte " +
                                    std::to_string(offset) + " (the super block counts " +
                                    std::to_string(_countedEntries) + "): " + problem);
            return;
        }

        // Has to come before the entry's own write is added: a flush that carries data then counts
        // just the writes before it, and its data falls into the epoch it opens.
        if (entry.flags & LOG_FLUSH) _flushes.push_back(_writes.size());
        if (!(entry.flags & LOG_MARK) && entry.sectorCount > 0)
        {
            LoggedWrite write;
            // The index this entry is about to get; it holds because the entry is appended after
            // the write.
            write.entry = _entries.size();
            write.offset = entry.sector * sector;
            write.length = entry.sectorCount * sector;
            write.dataOffset = entry.dataOffset;
            write.discard = entry.flags & LOG_DISCARD;
            write.fua = entry.flags & LOG_FUA;
            _writes.push_back(write);
        }
        _entries.push_back(std::move(entry));
        offset = next;
    }
}

// Flushes of 2, 2 and 5 in a log of 6 writes give the epochs {0, 2}, {2, 0}, {2, 3} and {5, 1}:
// two flushes in a row leave an empty one. The counts in _flushes do not fall, so end - first
// cannot wrap.
WriteEpoch WriteLog::epoch(std::size_t index) const
{
    if (index > _flushes.size()) throw WriteLogError("epoch " + std::to_string(index) + " is not in the log");
    const std::size_t first = index == 0 ? 0 : _flushes[index - 1];
    const std::size_t end = index < _flushes.size() ? _flushes[index] : _writes.size();
    return WriteEpoch{first, end - first};
}

// The pointer leads into the mapping, so it is good for as long as this WriteLog lives. A discard
// gives null.
const unsigned char* WriteLog::data(const LoggedWrite& write) const
{
    return write.discard ? nullptr : _bytes + write.dataOffset;
}

CutState CutState::parse(const std::string& text)
{
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;)
    {
        // Empty fields are kept, so "flush:" splits into two and gets as far as parseNumber, which
        // refuses the empty one. There is at least one field even for an empty text, so fields[0]
        // exists.
        const std::size_t colon = text.find(':', start);
        fields.push_back(text.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    CutState state;
    if (fields[0] == "flush" && fields.size() == 2)
        state.kind = FLUSH;
    else if (fields[0] == "prefix" && fields.size() == 2)
        state.kind = PREFIX;
    else if (fields[0] == "shuffle" && fields.size() == 4)
    {
        state.kind = SHUFFLE;
        state.seed = parseNumber(fields[2], text);
        state.count = parseNumber(fields[3], text);
    }
    else
        throw WriteLogError("bad state \"" + text + "\": not flush:K, prefix:N or shuffle:E:SEED:C");
    // Reached for the three known kinds alone, which have a second field. Whether the log has such
    // a flush, write or epoch is checked later, in writesOf.
    state.number = parseNumber(fields[1], text);
    return state;
}

std::string CutState::text() const
{
    switch (kind)
    {
    case FLUSH: return "flush:" + std::to_string(number);
    case PREFIX: return "prefix:" + std::to_string(number);
    case SHUFFLE:
        return "shuffle:" + std::to_string(number) + ":" + std::to_string(seed) + ":" + std::to_string(count);
    }
    // For a kind that is none of the enumerators.
    return "";
}

std::vector<std::size_t> shuffleOrder(std::uint64_t seed, std::size_t n)
{
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    std::mt19937_64 generator(seed);
    // From the end down, each place swaps with one drawn from those up to and including itself;
    // the last place left has no choice, so n of 0 or 1 draws nothing. Another order of draws
    // would make every shuffle name with the same seed mean a different state.
    for (std::size_t i = n; i > 1; --i) std::swap(order[i - 1], order[drawBelow(generator, i)]);
    return order;
}

std::vector<std::size_t> writesOf(const WriteLog& log, const CutState& state)
{
    const std::size_t writeCount = log.writes().size();
    std::vector<std::size_t> writes;
    auto firstWrites = [&](std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) writes.push_back(i);
    };
    switch (state.kind)
    {
    case CutState::FLUSH:
        // K counts from 1, so 0 is refused here before the index K - 1 is formed.
        if (state.number < 1 || state.number > log.flushes().size())
            throw WriteLogError("state " + state.text() + ": the log has flushes 1.." +
                                std::to_string(log.flushes().size()));
        // The stored value is itself a number of writes: if flush 2 holds 5, flush:2 gives the
        // indexes 0..4.
        firstWrites(log.flushes()[state.number - 1]);
        break;
    case CutState::PREFIX:
        // N = W is allowed and is the whole log; N = 0 is the base unchanged.
        if (state.number > writeCount)
            throw WriteLogError("state " + state.text() + ": the log has " + std::to_string(writeCount) + " writes");
        firstWrites(static_cast<std::size_t>(state.number));
        break;
    case CutState::SHUFFLE:
    {
        if (state.number >= log.epochCount())
            throw WriteLogError("state " + state.text() + ": the log has epochs 0.." +
                                std::to_string(log.epochCount() - 1));
        const WriteEpoch epoch = log.epoch(static_cast<std::size_t>(state.number));
        if (state.count > epoch.count)
            throw WriteLogError("state " + state.text() + ": epoch " + std::to_string(state.number) + " has " +
                                std::to_string(epoch.count) + " writes");
        firstWrites(epoch.first);
        const std::vector<std::size_t> order = shuffleOrder(state.seed, epoch.count);
        // Marks places instead of appending them in shuffle order, so that the result comes out
        // ascending, as buildState needs it.
        std::vector<bool> taken(epoch.count, false);
        std::size_t end = 0;
        for (std::size_t i = 0; i < state.count; ++i)
        {
            taken[order[i]] = true;
            end = std::max(end, order[i] + 1);
        }
        // Take an epoch that starts at write 10, the order 3, 0, 4, 1, 2 and C = 2. Places 3 and 0
        // are taken and end is 4, which gives the indexes 10 and 13, with 11 or 12 as well where
        // those are FUA. Place 4 stays out even if it is FUA. With C = 0 nothing of the epoch is
        // added.
        for (std::size_t i = 0; i < end; ++i)
        {
            // A FUA write logged before a write that reached the drive is there too.
            if (taken[i] || log.writes()[epoch.first + i].fua) writes.push_back(epoch.first + i);
        }
        break;
    }
    }
    return writes;
}

std::vector<CutState> cutStates(const WriteLog& log, const CutStateOptions& options)
{
    // With a step of 0 the loop over the prefixes would not move on.
    if (options.prefixEvery == 0) throw WriteLogError("the prefix step must be at least 1");
    std::vector<CutState> flushes, prefixes, shuffles;
    for (std::size_t k = 1; k <= log.flushes().size(); ++k) flushes.push_back(CutState{CutState::FLUSH, k, 0, 0});
    const std::uint64_t writeCount = log.writes().size();
    for (std::uint64_t n = 0; n <= writeCount; n += options.prefixEvery)
    {
        prefixes.push_back(CutState{CutState::PREFIX, n, 0, 0});
        // Stops before n is raised past the last write, so a huge step cannot wrap n round to a
        // small number.
        if (writeCount - n < options.prefixEvery) break;
    }
    // Adds the whole log when the step misses it: 10 writes with a step of 4 give 0, 4, 8 and then
    // 10. The list is not empty here, since n = 0 is taken in any case.
    if (prefixes.back().number != writeCount) prefixes.push_back(CutState{CutState::PREFIX, writeCount, 0, 0});
    // One generator serves all epochs in turn, so a change of shufflesPerEpoch also changes the
    // shuffles of the later epochs.
    std::mt19937_64 generator(options.seed);
    for (std::size_t e = 0; e < log.epochCount(); ++e)
    {
        const std::size_t size = log.epoch(e).count;
        if (size < 2) continue;
        for (std::uint64_t r = 0; r < options.shufflesPerEpoch; ++r)
        {
            const std::uint64_t seed = generator();
            // From 1 to size - 1, so the shuffle itself takes neither none nor all of the epoch;
            // FUA writes can still fill it up. The seed is drawn first, in a statement of its own,
            // which fixes the order of the two draws.
            const std::uint64_t count = 1 + drawBelow(generator, size - 1);
            shuffles.push_back(CutState{CutState::SHUFFLE, e, seed, count});
        }
    }

    std::vector<CutState> states;
    for (const std::vector<CutState>* kind : {&flushes, &prefixes, &shuffles})
    {
        // For 10 states and a limit of 3 the indexes are 10/3 - 1 = 2, 20/3 - 1 = 5 and 30/3 - 1 =
        // 9. As n is above the limit in that branch, the first is not below 0 and no index comes
        // twice.
        const std::size_t n = kind->size();
        if (options.limitPerKind == 0 || n <= options.limitPerKind)
            states.insert(states.end(), kind->begin(), kind->end());
        else
            for (std::uint64_t i = 0; i < options.limitPerKind; ++i)
                states.push_back((*kind)[static_cast<std::size_t>((i + 1) * n / options.limitPerKind - 1)]);
    }
    if (!options.distinct) return states;
    // Compares the lists from writesOf, which are ascending, so equal sets are equal lists. The
    // first in the listing stays: a flush before a prefix, a prefix before a shuffle. This runs
    // after the limit, so fewer states than the limit may be left of a kind.
    std::set<std::vector<std::size_t>> seen;
    std::vector<CutState> distinct;
    for (const CutState& state : states)
    {
        if (seen.insert(writesOf(log, state)).second) distinct.push_back(state);
    }
    return distinct;
}

void buildState(const WriteLog& log, const std::vector<std::size_t>& writes, const std::string& basePath,
                const std::string& outPath)
{
    FileHandle base(basePath, O_RDONLY);
    if (base.fd() < 0) throw WriteLogError(systemError("cannot open", basePath));
    struct stat baseStatus, outStatus;
    if (::fstat(base.fd(), &baseStatus) != 0) throw WriteLogError(systemError("cannot read", basePath));
    // lstat looks at a link itself, so a symbolic link at outPath is refused below as not a
    // regular file.
    const bool outExists = ::lstat(outPath.c_str(), &outStatus) == 0;
    // Device and inode also match for a hard link or another spelling of the same path, which
    // comparing the two strings would miss.
    if (outExists && outStatus.st_dev == baseStatus.st_dev && outStatus.st_ino == baseStatus.st_ino)
        throw WriteLogError(outPath + " is the base image itself");
    if (outExists && !S_ISREG(outStatus.st_mode)) throw WriteLogError(outPath + " is not a regular file");
    const std::uint64_t size = static_cast<std::uint64_t>(baseStatus.st_size);
    // A log of another drive would be replayed silently onto the wrong image.
    for (std::size_t i = 0; i < log.writes().size(); ++i)
    {
        // Looks at every write of the log, not just the chosen ones, so a log that does not fit is
        // refused for each of its states, and before the old output is removed.
        const LoggedWrite& write = log.writes()[i];
        if (write.offset > size || write.length > size - write.offset)
            throw WriteLogError(log.path() + ": write " + std::to_string(i + 1) + " (entry " +
                                std::to_string(write.entry) + ", bytes " + std::to_string(write.offset) + "+" +
                                std::to_string(write.length) + ") lies past the end of " + basePath + " (" +
                                std::to_string(size) + " bytes)");
    }

    // A new file rather than the old one truncated: ext4 writes a file
    // truncated to nothing out to the disk when it is closed, which costs
    // far more than building the state.
    if (outExists && ::unlink(outPath.c_str()) != 0) throw WriteLogError(systemError("cannot replace", outPath));
    // O_EXCL makes the open fail if something has appeared at the path since the unlink, so the
    // file is new and empty.
    FileHandle out(outPath, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (out.fd() < 0) throw WriteLogError(systemError("cannot create", outPath));
    // Gives the empty file the base's length as one hole, which copySparse counts on: it skips the
    // holes and writes nothing there.
    if (::ftruncate(out.fd(), static_cast<off_t>(size)) != 0)
        throw WriteLogError(systemError("cannot size", outPath));
    copySparse(base.fd(), out.fd(), size, basePath, outPath);
    // Applied in the order given, so where two writes overlap the later in the list wins; the list
    // has to be ascending, as writesOf returns it. An index the log does not have makes at() throw
    // std::out_of_range.
    for (std::size_t index : writes)
    {
        const LoggedWrite& write = log.writes().at(index);
        if (write.discard)
            zeroRange(out.fd(), write.offset, write.length, outPath);
        else
            writeAll(out.fd(), log.data(write), write.length, write.offset, outPath);
    }
    // The image is complete once this has succeeded. An exception after the file was created
    // leaves it at outPath as far as it was built.
    if (out.close() != 0) throw WriteLogError(systemError("cannot write", outPath));
}

} }
