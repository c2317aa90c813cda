#pragma once

#include <Poco/Process.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vt { namespace test {

/// A program started by a test, with its standard output and error collected
/// into one text. The child is killed if it is still running when this goes.
class ChildProcess
{
public:
    /// Starts command with args in workingDir (empty: the test's own), adding
    /// or replacing the given environment variables. Throws Poco::Exception.
    ChildProcess(const std::string& command, const std::vector<std::string>& args,
                 const std::string& workingDir = "", const std::map<std::string, std::string>& env = {});
    ~ChildProcess();

    /// Waits up to timeoutMs; answers the exit code, or -1000 when it is still running.
    int waitFor(int timeoutMs);
    /// Whether the child still runs.
    bool running();
    /// Kills the child and waits for it.
    void kill();
    /// Everything the child (and what it started) wrote so far.
    std::string output();
    /// The child's process id.
    int pid() const;

private:
    std::unique_ptr<Poco::ProcessHandle> handle;
    std::thread reader;
    std::shared_ptr<struct OutputBuffer> buffer;
    int exitCode = -1000;
    bool exited = false;
};

/// Runs a command to its end (at most timeoutMs, then kills it) and answers
/// its exit code and output.
struct RunResult
{
    int exitCode;
    std::string output;
};
RunResult runToEnd(const std::string& command, const std::vector<std::string>& args,
                   const std::string& workingDir = "", const std::map<std::string, std::string>& env = {},
                   int timeoutMs = 30000);

} }
