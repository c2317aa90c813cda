#pragma once

#include "vtutil/storage/FileOperations.h"

#include <Poco/Types.h>

#include <string>

namespace vt { namespace updater {

/// A package file kept on the drive between runs, and how much of it a later
/// run may take. A pulled stick keeps no order between flushes: the bytes of
/// a package file past its last flush may sit in clusters the drive still
/// counts as free, which the next file written would then share, and
/// removing either later gives the other's space away. So each flush of the
/// package file is recorded beside it (the flushed length, and which mount of
/// the drive wrote it), and a later run takes the bytes past that length
/// only when the same mount wrote them: the process died but the drive
/// stayed, so they all reached the kernel.
class KeptPackage
{
public:
    /// The package file and the file of its record.
    KeptPackage(const std::string& packageFile, const std::string& recordFile);

    /// Records, and forces onto the drive, that the package file's first
    /// length bytes are on it. A failure is logged: a later run then takes less.
    void flushed(Poco::UInt64 length) const;
    /// The bytes of the package file that a later pass may take: all of them
    /// when this mount of the drive wrote them, else the flushed ones the
    /// record gives; none without a whole record. Never throws.
    Poco::UInt64 trustedLength() const;
    /// Cuts the package file to what may be taken, or removes it with its
    /// record and validator when nothing may. Must come before anything else
    /// is written to the drive in the run. Throws Poco::Exception.
    void trim(vt::util::FileOperations& files, const std::string& validatorFile) const;

private:
    /// The record's line for the package file as it is now, flushed up to length.
    std::string recordFor(Poco::UInt64 length) const;

    const std::string packageFile;
    const std::string recordFile;
};

} }
