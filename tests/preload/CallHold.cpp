// Preloaded into the program under test: holds the rename of one chosen file,
// or the first flush of a whole drive, until the test lets it go, so that a
// run can be watched in the middle of moving its files or waiting for a slow
// drive. VT_HOLD_RENAME_OF is the end of the source path to hold (only its
// first rename is held); VT_HOLD_UNLINK_OF the first unlink of a path that
// ends so; VT_HOLD_SYNCFS_OF holds instead the first syncfs of a file or
// folder whose path ends so.
// VT_HOLD_FOLDER is where "held" appears once the call waits and where the
// test puts "release" to let it go on.

#include <dlfcn.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Long enough for any test to look, short enough that a lost test cannot hang the run.
const int HOLD_LIMIT_MS = 60000;

void hold(const char* folder)
{
    char held[4096];
    char release[4096];
    std::snprintf(held, sizeof held, "%s/held", folder);
    std::snprintf(release, sizeof release, "%s/release", folder);
    const int marker = ::open(held, O_WRONLY | O_CREAT, 0644);
    if (marker >= 0) ::close(marker);
    const timespec pause = {0, 1000000};
    for (int waited = 0; waited < HOLD_LIMIT_MS && ::access(release, F_OK) != 0; ++waited)
    {
        ::nanosleep(&pause, nullptr);
    }
}

bool endsWith(const char* text, const char* end)
{
    const std::size_t textLength = std::strlen(text);
    const std::size_t endLength = std::strlen(end);
    return textLength >= endLength && std::strcmp(text + textLength - endLength, end) == 0;
}

}

extern "C" int rename(const char* from, const char* to) noexcept
{
    using RenameFunction = int (*)(const char*, const char*);
    static const RenameFunction real = reinterpret_cast<RenameFunction>(::dlsym(RTLD_NEXT, "rename"));
    static std::atomic<bool> heldOnce{false};
    const char* match = std::getenv("VT_HOLD_RENAME_OF");
    const char* folder = std::getenv("VT_HOLD_FOLDER");
    if (match && folder && endsWith(from, match) && !heldOnce.exchange(true)) hold(folder);
    return real(from, to);
}

extern "C" int unlink(const char* path) noexcept
{
    using UnlinkFunction = int (*)(const char*);
    static const UnlinkFunction real = reinterpret_cast<UnlinkFunction>(::dlsym(RTLD_NEXT, "unlink"));
    static std::atomic<bool> heldOnce{false};
    const char* match = std::getenv("VT_HOLD_UNLINK_OF");
    const char* folder = std::getenv("VT_HOLD_FOLDER");
    if (match && folder && endsWith(path, match) && !heldOnce.exchange(true)) hold(folder);
    return real(path);
}

extern "C" int syncfs(int fd) noexcept
{
    using SyncfsFunction = int (*)(int);
    static const SyncfsFunction real = reinterpret_cast<SyncfsFunction>(::dlsym(RTLD_NEXT, "syncfs"));
    static std::atomic<bool> heldOnce{false};
    const char* wanted = std::getenv("VT_HOLD_SYNCFS_OF");
    const char* folder = std::getenv("VT_HOLD_FOLDER");
    if (wanted && folder && !heldOnce.load())
    {
        char link[64];
        char path[4096];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        const ssize_t length = ::readlink(link, path, sizeof path - 1);
        if (length > 0)
        {
            path[length] = '\0';
            if (endsWith(path, wanted) && !heldOnce.exchange(true)) hold(folder);
        }
    }
    return real(fd);
}
