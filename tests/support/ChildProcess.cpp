#include "support/ChildProcess.h"

#include "support/WaitUntil.h"

#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <signal.h>
#include <sys/wait.h>

namespace vt { namespace test {

struct OutputBuffer
{
    std::mutex mutex;
    std::condition_variable ended;
    std::string text;
    bool complete = false;
};

ChildProcess::ChildProcess(const std::string& command, const std::vector<std::string>& args,
                           const std::string& workingDir, const std::map<std::string, std::string>& env)
    : buffer(std::make_shared<OutputBuffer>())
{
    Poco::Pipe pipe;
    Poco::Process::Env environment(env.begin(), env.end());
    handle = std::make_unique<Poco::ProcessHandle>(
        Poco::Process::launch(command, args, workingDir, nullptr, &pipe, &pipe, environment));
    auto shared = buffer;
    reader = std::thread([pipe, shared]() mutable {
        Poco::PipeInputStream in(pipe);
        char chunk[4096];
        while (in.read(chunk, sizeof chunk) || in.gcount() > 0)
        {
            std::lock_guard<std::mutex> lock(shared->mutex);
            shared->text.append(chunk, static_cast<size_t>(in.gcount()));
        }
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->complete = true;
        shared->ended.notify_all();
    });
    // Our copy of the write end must close, or the reader never sees the end.
    pipe.close(Poco::Pipe::CLOSE_WRITE);
}

ChildProcess::~ChildProcess()
{
    if (running()) kill();
    // A program the child started may still hold the pipe; the reader owns its
    // share of the buffer and ends when that program does.
    if (reader.joinable()) reader.detach();
}

int ChildProcess::waitFor(int timeoutMs)
{
    if (exited) return exitCode;
    const bool ended = waitUntil(
        [this] {
            int status = 0;
            if (::waitpid(handle->id(), &status, WNOHANG) != handle->id()) return false;
            exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return true;
        },
        timeoutMs);
    exited = ended;
    return ended ? exitCode : -1000;
}

bool ChildProcess::running()
{
    return waitFor(0) == -1000;
}

void ChildProcess::kill()
{
    if (exited) return;
    ::kill(handle->id(), SIGKILL);
    waitFor(10000);
}

std::string ChildProcess::output()
{
    std::unique_lock<std::mutex> lock(buffer->mutex);
    if (exited)
    {
        // Whatever the child wrote last may still be in the pipe. A program it
        // started can keep the pipe open, so do not wait for the end for long.
        buffer->ended.wait_for(lock, std::chrono::seconds(2), [this] { return buffer->complete; });
    }
    return buffer->text;
}

int ChildProcess::pid() const
{
    return handle->id();
}

RunResult runToEnd(const std::string& command, const std::vector<std::string>& args, const std::string& workingDir,
                   const std::map<std::string, std::string>& env, int timeoutMs)
{
    ChildProcess child(command, args, workingDir, env);
    int code = child.waitFor(timeoutMs);
    if (code == -1000) child.kill();
    return RunResult{code, child.output()};
}

} }
