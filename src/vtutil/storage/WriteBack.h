#pragma once

#include <cstddef>
#include <sys/types.h>

namespace vt { namespace util {

/// Has the kernel start writing a file's new bytes to the drive while the
/// program goes on writing, so that the sync that makes an update safe later
/// finds little left to do. Only a hint: failures are ignored, and nothing
/// waits for the drive.
class WriteBack
{
public:
    /// For the descriptor fd, open for writing at offset from (the bytes
    /// before it are on the drive already).
    explicit WriteBack(int fd, off_t from = 0): fd(fd), started(from), written(from) {}

    /// count more bytes were written; starts the drive on every 8 MiB.
    void wrote(std::size_t count);
    /// The file is complete: starts the drive on the rest when the file is
    /// not small (a small file's sync costs little, the call would cost more).
    void finish();

private:
    void start();

    int fd;
    off_t started;
    off_t written;
};

} }
