// The room a package may take on its drive, with what the drive keeps free.
#include "vtupdater/unpack/DriveRoom.h"

#include <Poco/Format.h>

#include <sys/statvfs.h>

#include <algorithm>
#include <limits>

namespace vt { namespace updater {

DriveRoom::DriveRoom(const std::string& folder, const std::string& packageFile):
    packageFile(packageFile)
{
    struct statvfs drive = {};
    // On failure known stays false, so expectIncoming() and take() report no problem and left()
    // answers the largest number.
    if (::statvfs(folder.c_str(), &drive) != 0) return;
    // The cast comes before the multiplication, so the product is computed in 64 bits.
    freeAtStart = static_cast<Poco::UInt64>(drive.f_bavail) * drive.f_frsize;
    const Poco::UInt64 size = static_cast<Poco::UInt64>(drive.f_blocks) * drive.f_frsize;
    // A drive of 1 GiB keeps 1073741824 / 20 = 53687091 bytes free; from 1.25 GiB on, the 64 MiB
    // cap applies.
    keptFree = std::min(KEPT_FREE_MAX, size / KEPT_FREE_SHARE);
    // The package file's last block is filled only in part, and its
    // validator and record take a block each.
    const Poco::UInt64 records = 3 * static_cast<Poco::UInt64>(drive.f_bsize);
    // Compared before subtracting, because the unsigned difference would wrap round to a huge room
    // on a nearly full drive.
    available = freeAtStart > keptFree + records ? freeAtStart - keptFree - records : 0;
    known = true;
}

std::string DriveRoom::expectIncoming(Poco::UInt64 bytes)
{
    if (known && bytes > available) return problem(bytes);
    incoming = bytes;
    return std::string();
}

std::string DriveRoom::take(Poco::UInt64 bytes)
{
    taken += bytes;
    // With 100 available and 30 incoming, taking 60 fits (90); taking 20 more makes 110 and gives
    // the problem. The bytes stay counted either way.
    if (!known || taken + incoming <= available) return std::string();
    return problem(taken + incoming);
}

void DriveRoom::arrive(Poco::UInt64 bytes)
{
    incoming += bytes;
}

Poco::UInt64 DriveRoom::left() const
{
    if (!known) return std::numeric_limits<Poco::UInt64>::max();
    const Poco::UInt64 used = taken + incoming;
    // take() and arrive() count without a limit, so used can pass available; the answer then is 0
    // and not a wrapped difference.
    return used < available ? available - used : 0;
}

std::string DriveRoom::unannouncedProblem() const
{
    return Poco::format("Not enough free space on the drive for %s: the server sent more than the %s bytes there is "
                        "room for, without giving a length; %s free, %s kept free",
                        packageFile, std::to_string(incoming.load()), std::to_string(freeAtStart),
                        std::to_string(keptFree));
}

std::string DriveRoom::problem(Poco::UInt64 needed) const
{
    return Poco::format("Not enough free space on the drive for %s: %s bytes needed, %s free, %s kept free",
                        packageFile, std::to_string(needed), std::to_string(freeAtStart), std::to_string(keptFree));
}

} }
