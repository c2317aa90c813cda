// Starts external programs, closing every descriptor of ours in the child.
#include "vtutil/ProcessLauncher.h"

#include "vtutil/FileDescriptor.h"

#include <Poco/DirectoryIterator.h>
#include <Poco/Error.h>
#include <Poco/Exception.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace vt { namespace util {

POCO_IMPLEMENT_EXCEPTION(ProgramNotStartedException, Poco::SystemException, "Program not started")

namespace {

#ifndef SYS_close_range
#define SYS_close_range 436
#endif
#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif

/// Our descriptors above 2, listed before the fork: the fallback for kernels
/// without close_range (before Linux 5.9). Empty when /proc is not there.
std::vector<int> openDescriptors()
{
    std::vector<int> descriptors;
    try
    {
        for (Poco::DirectoryIterator it(std::string("/proc/self/fd")), end; it != end; ++it)
        {
            const int fd = std::atoi(it.name().c_str());
            if (fd > 2) descriptors.push_back(fd);
        }
    }
    catch (const Poco::Exception&)
    {
        // No /proc: the child falls back to closing up to the limit.
    }
    return descriptors;
}

/// Runs in the child between fork and exec: async-signal-safe calls only.
void closeAllBut(int keep, const std::vector<int>& listed)
{
    const bool ranged = (keep <= 3 || syscall(SYS_close_range, 3u, static_cast<unsigned>(keep - 1), 0u) == 0) &&
                        syscall(SYS_close_range, static_cast<unsigned>(keep + 1), UINT_MAX, 0u) == 0;
    if (ranged) return;
    if (!listed.empty())
    {
        for (int fd : listed)
        {
            if (fd != keep) ::close(fd);
        }
        return;
    }
    const long limit = ::sysconf(_SC_OPEN_MAX);
    for (long fd = 3; fd < limit; ++fd)
    {
        if (fd != keep) ::close(static_cast<int>(fd));
    }
}

/// The exit code, or 128 + the signal number when a signal ended the child.
int exitCodeOf(int status)
{
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

[[noreturn]] void failInChild(int reportFd)
{
    const int error = errno;
    ssize_t written;
    do
    {
        written = ::write(reportFd, &error, sizeof(error));
    } while (written < 0 && errno == EINTR);
    ::_exit(127);
}

}

pid_t ProcessLauncher::start(const std::string& command, const std::vector<std::string>& args,
                             const std::string& directory)
{
    // Everything the child needs is made before the fork: it may not allocate.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(command.c_str()));
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const std::vector<int> listed = openDescriptors();

    // Closed on exec: the parent reads end-of-file when the program started,
    // or the child's errno when it could not.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) throw Poco::SystemException("Cannot create a pipe", Poco::Error::last());
    FileDescriptor reportRead(report[0]);
    FileDescriptor reportWrite(report[1]);

    const pid_t child = ::fork();
    if (child < 0)
    {
        const int error = Poco::Error::last();
        throw Poco::SystemException("Cannot start " + command, Poco::Error::getMessage(error));
    }
    if (child == 0)
    {
        // The child leaves only by exec or _exit: no destructor runs here.
        reportRead.close();
        if (!directory.empty() && ::chdir(directory.c_str()) != 0) failInChild(reportWrite.get());
        closeAllBut(reportWrite.get(), listed);
        ::execvp(argv[0], argv.data());
        failInChild(reportWrite.get());
    }

    reportWrite.close();
    int childError = 0;
    ssize_t got;
    do
    {
        got = ::read(reportRead.get(), &childError, sizeof(childError));
    } while (got < 0 && errno == EINTR);
    reportRead.close();
    if (got == static_cast<ssize_t>(sizeof(childError)))
    {
        int status;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
        throw ProgramNotStartedException(command, Poco::Error::getMessage(childError));
    }
    return child;
}

int ProcessLauncher::wait(pid_t child)
{
    int status = 0;
    while (::waitpid(child, &status, 0) < 0)
    {
        if (errno != EINTR) throw Poco::SystemException("Cannot wait for a child", Poco::Error::getMessage(errno));
    }
    return exitCodeOf(status);
}

int ProcessLauncher::waitAtMost(pid_t child, long timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    const auto stopLate = [&]() {
        ::kill(child, SIGKILL);
        wait(child);
        throw Poco::TimeoutException("The program did not end within " + std::to_string(timeoutMs) + " ms");
    };

    // A process descriptor becomes readable the moment the child ends, so the
    // answer comes without delay.
    FileDescriptor handle(static_cast<int>(syscall(SYS_pidfd_open, child, 0u)));
    if (handle.isOpen())
    {
        int ready;
        do
        {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd ended{handle.get(), POLLIN, 0};
            ready = ::poll(&ended, 1, static_cast<int>(std::max<long long>(0, left.count())));
        } while (ready < 0 && errno == EINTR);
        handle.close();
        if (ready > 0) return wait(child);
        if (ready == 0) stopLate();
    }

    // Kernels before Linux 5.3, or a failed poll: short naps at first, so a
    // quick program costs no noticeable delay.
    auto nap = std::chrono::milliseconds(1);
    int status = 0;
    for (;;)
    {
        const pid_t ended = ::waitpid(child, &status, WNOHANG);
        if (ended == child) break;
        if (ended < 0 && errno != EINTR)
        {
            throw Poco::SystemException("Cannot wait for a child", Poco::Error::getMessage(errno));
        }
        if (std::chrono::steady_clock::now() >= deadline) stopLate();
        std::this_thread::sleep_for(nap);
        nap = std::min(nap * 2, std::chrono::milliseconds(20));
    }
    return exitCodeOf(status);
}

void ProcessLauncher::reapInBackground(pid_t child)
{
    try
    {
        std::thread([child]() {
            try
            {
                wait(child);
            }
            catch (...)
            {
                // Already collected: nothing is left to do.
            }
        }).detach();
    }
    catch (const std::system_error&)
    {
        // No thread to spare: the child stays unreaped rather than the caller failing.
    }
}

} }
