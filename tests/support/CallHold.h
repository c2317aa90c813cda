#pragma once

#include <map>
#include <string>

namespace vt { namespace test {

/// Holds one call of the program until released, through the preloaded hold
/// (tests/preload/CallHold.cpp): the run can be watched in the middle of
/// moving a file or of flushing the drive. The call goes on when this goes.
class CallHold
{
    using Settings = std::map<std::string, std::string>;

public:
    /// Holds the rename of the file whose path ends so, e.g. "/unpack/data.txt".
    static CallHold renameOf(const std::string& sourceEnd) { return CallHold(Settings{{"VT_HOLD_RENAME_OF", sourceEnd}}); }
    /// Holds the first rename, or the first removal, of the file whose path ends so.
    static CallHold renameOrRemovalOf(const std::string& pathEnd)
    {
        return CallHold(Settings{{"VT_HOLD_RENAME_OF", pathEnd}, {"VT_HOLD_UNLINK_OF", pathEnd}});
    }
    /// Holds the run's first flush of the whole drive through the temporary
    /// folder: the one that puts the unpacked files on the drive.
    static CallHold firstDriveFlush() { return CallHold(Settings{{"VT_HOLD_SYNCFS_OF", "/.tmp"}}); }

    CallHold(const CallHold&) = delete;
    CallHold& operator=(const CallHold&) = delete;
    ~CallHold();

    /// The variables that make a program started with them hold the call.
    std::map<std::string, std::string> environment() const;
    /// Whether the call was reached and is waiting, within timeoutMs.
    bool waitUntilHeld(int timeoutMs) const;
    /// Lets the held call go on.
    void release() const;

private:
    explicit CallHold(Settings what);

    Settings what;
    std::string folder;
};

} }
