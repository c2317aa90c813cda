#pragma once

#include <Poco/Exception.h>

#include <string>
#include <sys/types.h>
#include <vector>

namespace vt { namespace util {

/// The program could not be started: missing, not executable, or its folder is not there.
POCO_DECLARE_EXCEPTION(, ProgramNotStartedException, Poco::SystemException)

/// Starts external programs. The child keeps standard input, output and error
/// and closes every other descriptor of ours before it runs the program, with
/// one system call where the kernel offers it, so that a start costs the same
/// whatever the open-file limit is. No instances.
class ProcessLauncher
{
public:
    ProcessLauncher() = delete;

    /// Starts command (looked up on the search path when it has no "/") with
    /// args, in directory when it is not empty. Answers the child's process id.
    /// Throws Poco::SystemException when no process can be made, and
    /// ProgramNotStartedException when the program cannot be started (the
    /// child reports that before it ends).
    static pid_t start(const std::string& command, const std::vector<std::string>& args,
                       const std::string& directory = "");

    /// Waits for the child and answers its exit code (128 + the signal number
    /// when a signal ended it). Throws Poco::SystemException when it cannot wait.
    static int wait(pid_t child);

    /// As wait, but for at most timeoutMs: a child still running then is
    /// killed and collected, and Poco::TimeoutException is thrown.
    static int waitAtMost(pid_t child, long timeoutMs);

    /// Collects the child's exit status on a thread of its own, so that it
    /// leaves no zombie while the caller goes on. Never throws.
    static void reapInBackground(pid_t child);
};

} }
