#pragma once

#include <Poco/Types.h>

#include <atomic>
#include <string>

namespace vt { namespace updater {

/// The room a package may take on its drive: the free space when its
/// unpacking starts, less what the drive keeps free during an update. The
/// package's own bytes still to arrive and its entries' sizes count against
/// it; the files they replace are moved aside on the same drive, which takes
/// no space.
class DriveRoom
{
public:
    /// The drive keeps this much free during an update: a twentieth of its
    /// size, at most KEPT_FREE_MAX.
    static constexpr Poco::UInt64 KEPT_FREE_MAX = 64 * 1024 * 1024;
    static constexpr Poco::UInt64 KEPT_FREE_SHARE = 20;

    /// Measures the drive that holds folder, for packageFile (named in the
    /// problems). A drive that cannot be measured sets no bound.
    DriveRoom(const std::string& folder, const std::string& packageFile);
    /// The package's bytes about to arrive, before the first of them: the
    /// problem, with the figures, when they alone cannot fit (nothing is
    /// counted then), or an empty text. Any thread, before those bytes are
    /// counted by take().
    std::string expectIncoming(Poco::UInt64 bytes);
    /// Counts bytes of the unpacked entries; the problem, with the figures,
    /// once they and the incoming bytes no longer fit, or an empty text.
    std::string take(Poco::UInt64 bytes);
    /// Counts bytes of a reply that gave no length as they arrive (there was
    /// no expectIncoming for them). Any thread.
    void arrive(Poco::UInt64 bytes);
    /// The package's bytes that may still arrive: the room less the unpacked
    /// entries and the incoming bytes counted so far; unbounded when the drive
    /// could not be measured. Any thread.
    Poco::UInt64 left() const;
    /// The warning for a reply without a length that reached left() == 0 and had more.
    std::string unannouncedProblem() const;

private:
    /// The warning for a package that needs that many bytes in all.
    std::string problem(Poco::UInt64 needed) const;

    const std::string packageFile;
    /// Free space when the unpacking started, less what the drive keeps free.
    Poco::UInt64 available = 0;
    Poco::UInt64 freeAtStart = 0;
    Poco::UInt64 keptFree = 0;
    bool known = false;
    /// Counted on the unpacking thread, read on the receiving one.
    std::atomic<Poco::UInt64> taken{0};
    /// Set by the receiving thread before the first block, or counted as it arrives.
    std::atomic<Poco::UInt64> incoming{0};
};

} }
