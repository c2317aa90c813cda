#pragma once

// A block device's write log in the dm-log-writes layout, as qemu's
// blklogwrites driver (and the kernel's dm-log-writes target) writes it, and
// the drive states that a power cut at any instant of the logged run can leave.
//
// The layout (all fields little-endian, sector = the log's sector size):
//   sector 0      super block: u64 magic 0x6a736677736872, u64 version 1,
//                 u64 nr_entries, u32 sectorsize; the rest of the sector zero.
//   sector 1...   entries one after the other, each starting on a sector:
//                 one sector of header (u64 sector, u64 nr_sectors, u64 flags,
//                 u64 data_len, then zeros), then nr_sectors sectors of the
//                 written data; a discard has no data in the log.
// Sector numbers and counts in an entry are in the same unit: the super
// block's sectorsize (the log-sector-size qemu was given, 512 here), so a
// write covers bytes [sector * size, (sector + nr_sectors) * size) of the drive.
// Flags: 1 flush, 2 FUA, 4 discard, 8 mark, 16 metadata (the kernel's hint,
// a plain write here). qemu logs a flush as an entry of its own (sector 0, no
// sectors, no data) once the drive's own flush is done, and it never sets
// FUA: its block layer turns a FUA write into a write and a flush. When qemu
// exits in order it flushes the drive itself, so such a log ends in a flush
// that no guest asked for (and a super block that counts every entry). A write of
// zeros is logged as an ordinary write whose data is zeros. The kernel may
// log a flush with data (a write that asked for a flush first): the flush
// comes before that write. A mark carries data_len bytes of text right after
// the header, in its own sector, and changes nothing on the drive.
//
// nr_entries is not the end of the log: qemu rewrites the super block only
// after logging a flush and every 4096 entries (log-super-update-interval),
// and not before the first flush: sector 0 stays zero (or the file empty),
// which is read as no entries counted, in 512-byte sectors. So the entries
// the super block counts must all be whole and valid (else the log is
// damaged), and after them entries are read for as long as they are valid.
// Valid: the header sector and its data lie inside the file, the flags are
// known ones, the header's unused bytes are zero, data_len is zero (but for a
// mark, whose text fits its sector), and an entry other than a flush or mark
// covers at least one sector. The zeros or the file's end after the last
// entry fail that. A log file reused without emptying it first would show
// an older run's entries after the new ones: record into an empty file.
//
// The power cut: a write logged before a flush is on the drive once that
// flush is logged; the writes after the last flush before the cut may have
// reached the drive in any subset. A FUA write is on the drive as soon as it
// is logged. A discard leaves zeros. Writes are numbered 1..W in log order;
// flush k (1..F) is the k-th flush entry; epoch k holds the writes between
// flush k and flush k+1 (epoch 0 those before flush 1, epoch F those after
// the last flush). A state is named by one line:
//   flush:K          every write before flush K
//   prefix:N         writes 1..N
//   shuffle:E:SEED:C every write before epoch E, and the first C writes of
//                    epoch E in an order drawn from SEED, with any FUA write
//                    of the epoch logged before the latest of them.
// A state's writes go onto the base in log order: a drive holding two
// versions of one sector keeps the newer.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace vt { namespace test {

/// A log that cannot be read or is damaged, a state name that does not fit
/// the log, a base image that does not fit it; what() says what and where.
class WriteLogError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

/// The flags of a log entry.
enum WriteLogFlag : std::uint64_t
{
    LOG_FLUSH = 1,
    LOG_FUA = 2,
    LOG_DISCARD = 4,
    LOG_MARK = 8,
    LOG_METADATA = 16
};

/// One entry as it is in the log.
struct WriteLogEntry
{
    std::uint64_t sector = 0;      ///< first sector written, in log sectors
    std::uint64_t sectorCount = 0; ///< nr_sectors
    std::uint64_t flags = 0;
    std::uint64_t dataOffset = 0;  ///< where the entry's data starts in the log file
    std::string mark;              ///< a mark's text
};

/// One change of the drive: a write or a discard. Its number is its index + 1.
struct LoggedWrite
{
    std::size_t entry = 0;       ///< index of its entry
    std::uint64_t offset = 0;    ///< first byte of the drive it changes
    std::uint64_t length = 0;    ///< bytes it changes
    std::uint64_t dataOffset = 0; ///< its data in the log file (none for a discard)
    bool discard = false;
    bool fua = false;
};

/// Writes [first, first + count) of the log's writes (0-based indexes).
struct WriteEpoch
{
    std::size_t first = 0;
    std::size_t count = 0;
};

/// A log read into memory: the file is mapped, its entries indexed once.
class WriteLog
{
public:
    /// Reads the log at path. Throws WriteLogError for a file that cannot be
    /// read, a bad super block, or a counted entry that is damaged or cut off.
    explicit WriteLog(const std::string& path);
    ~WriteLog();
    WriteLog(const WriteLog&) = delete;
    WriteLog& operator=(const WriteLog&) = delete;

    const std::string& path() const { return _path; }
    std::uint32_t sectorSize() const { return _sectorSize; }
    /// nr_entries of the super block (0 when qemu has not written it yet).
    std::uint64_t countedEntries() const { return _countedEntries; }
    const std::vector<WriteLogEntry>& entries() const { return _entries; }
    const std::vector<LoggedWrite>& writes() const { return _writes; }
    /// For each flush in log order, the number of writes logged before it.
    const std::vector<std::size_t>& flushes() const { return _flushes; }
    /// Epochs 0..flushes().size().
    std::size_t epochCount() const { return _flushes.size() + 1; }
    WriteEpoch epoch(std::size_t index) const;
    /// The bytes a write puts on the drive (write.length of them; none for a discard).
    const unsigned char* data(const LoggedWrite& write) const;

private:
    void readEntries();

    std::string _path;
    const unsigned char* _bytes = nullptr;
    std::uint64_t _size = 0;
    std::uint32_t _sectorSize = 512;
    std::uint64_t _countedEntries = 0;
    std::vector<WriteLogEntry> _entries;
    std::vector<LoggedWrite> _writes;
    std::vector<std::size_t> _flushes;
};

/// A drive state named by one line (see the top of this file).
struct CutState
{
    enum Kind
    {
        FLUSH,
        PREFIX,
        SHUFFLE
    };

    Kind kind = PREFIX;
    std::uint64_t number = 0; ///< K of flush:K, N of prefix:N, E of shuffle:E:SEED:C
    std::uint64_t seed = 0;
    std::uint64_t count = 0;  ///< C of a shuffle

    /// Parses "flush:K", "prefix:N" or "shuffle:E:SEED:C" (decimal numbers).
    /// Throws WriteLogError naming the line and what is wrong.
    static CutState parse(const std::string& text);
    std::string text() const;
};

/// What cutStates lists.
struct CutStateOptions
{
    std::uint64_t prefixEvery = 1;   ///< prefix:0, prefix:every, prefix:2*every, ... and prefix:W
    std::uint64_t shufflesPerEpoch = 2;
    std::uint64_t seed = 1;
    std::uint64_t limitPerKind = 0;  ///< 0: all; else that many of each kind, evenly spaced, the last included
    /// Leaves out a state that puts the same writes on the drive as one listed
    /// before it (small epochs have few different subsets; a shuffle can
    /// equal a prefix): a sweep then checks each drive once.
    bool distinct = false;
};

/// The states a cut can leave: flush:1..F, the prefixes, then for each epoch
/// of two or more writes shufflesPerEpoch shuffles whose seeds and counts
/// (1..size-1) are drawn from options.seed. The same on every machine.
std::vector<CutState> cutStates(const WriteLog& log, const CutStateOptions& options);

/// The 0-based indexes of the writes the state puts on the drive, ascending.
/// Throws WriteLogError when the state names a flush, write count or epoch
/// the log does not have.
std::vector<std::size_t> writesOf(const WriteLog& log, const CutState& state);

/// The order in which a shuffle takes the n writes of its epoch (0-based
/// positions in the epoch): a Fisher-Yates shuffle driven by std::mt19937_64
/// seeded with seed, with its own bounded draw, so the same on every machine.
std::vector<std::size_t> shuffleOrder(std::uint64_t seed, std::size_t n);

/// Writes outPath: basePath's bytes (copying only its data, holes stay
/// holes), then the given writes in log order. Throws WriteLogError when a
/// file cannot be read or written, when outPath is basePath, or when a write
/// of the log lies past the end of the base.
void buildState(const WriteLog& log, const std::vector<std::size_t>& writes, const std::string& basePath,
                const std::string& outPath);

} }
