#pragma once

#include "vtupdater/descriptor/UpdateInfo.h"
#include "vtutil/storage/FileOperations.h"

#include <Poco/SharedPtr.h>
#include <Poco/Types.h>

#include <optional>
#include <string>

namespace vt { namespace updater {

/// The signed descriptor's sequence number, which never goes back on a
/// drive: a server that serves an older signed descriptor than one already
/// used (to put back a version with a known fault) is refused. The number is
/// a line "vtupdate-sequence <decimal>" inside the signed bytes; descriptor
/// readers drop it as a line of the wrong field count, and a descriptor
/// without it has sequence 0. The highest sequence used is kept, twice, in the
/// library folder; a program built with a minimum refuses anything older
/// even on a new drive. There is no expiry: a wrong PC clock must never
/// lock a player out; a very old descriptor is only logged.
class UpdateSequence
{
public:
    /// The state file's name in the library folder, and its second copy's.
    static const char* const STATE_FILE;
    static const char* const COPY_FILE;
    /// The start of the line that carries the sequence, with its blank.
    static const char* const LINE_PREFIX;
    /// Age past which a descriptor is worth a warning: 180 days.
    static const Poco::Int64 OLD_AGE_SECONDS = 180LL * 24 * 3600;

    /// Which of the engine's two reads of the descriptor.
    enum class Read { Check, Run };

    /// The minimum sequence this program was built with (0 for none).
    static Poco::UInt64 builtInMinimum();
    /// The sequence the descriptor's bytes carry: the first line that is
    /// exactly LINE_PREFIX and decimal digits (a final carriage return
    /// aside); 0 when there is none. Never throws.
    static Poco::UInt64 of(const std::string& descriptor);
    /// The descriptor with its sequence line set to sequence: the first such
    /// line replaced in place, or a line added at the end. Never throws.
    static std::string withSequence(const std::string& descriptor, Poco::UInt64 sequence);
    /// The sequence a maker's tool gives a new descriptor after one with
    /// previous: the current UTC time in seconds, or previous + 1 when that
    /// is higher; previous itself when it is the highest number there is.
    /// Never lower. Never throws.
    static Poco::UInt64 next(Poco::UInt64 previous);

    /// Keeps its state in libraryDir; refuses anything below minimum.
    UpdateSequence(const std::string& libraryDir, Poco::UInt64 minimum);

    /// The descriptor as read, or an empty one when its signed sequence is
    /// lower than the highest one used on this drive (or the built-in
    /// minimum), or, for the run's read, lower than the check's. A
    /// descriptor without a signed sequence (a program without a key) passes
    /// untouched. An accepted sequence higher than the stored one is stored
    /// crash-safely through files; a failure to store it is logged. Takes
    /// ownership of read. Never throws Poco::Exception.
    Poco::SharedPtr<UpdateInfo> admit(UpdateInfo* read, Read which, vt::util::FileOperations& files);

private:
    /// What one copy of the state holds.
    struct StateCopy
    {
        std::optional<Poco::UInt64> value;
        bool damaged = false;
        std::string problem;
    };

    /// The higher of the two copies' sequences; 0 when neither is usable
    /// (logged when one is there but damaged).
    Poco::UInt64 stored() const;
    /// One copy: a small regular file holding a decimal and a line end.
    /// Never blocks, never throws.
    static StateCopy readCopy(const std::string& path);
    void store(Poco::UInt64 sequence, vt::util::FileOperations& files);
    void warnWhenOld(Poco::UInt64 sequence);

    const std::string libraryDir;
    const std::string stateFile;
    const std::string copyFile;
    const Poco::UInt64 minimum;
    /// The sequence the check accepted, when it did.
    std::optional<Poco::UInt64> checked;
    bool warnedOld = false;
    /// The damaged state is told once per start, not at each read.
    mutable bool warnedDamaged = false;
};

} }
