#pragma once

#include "vtutil/ApplicationInstance.h"

#include <Poco/SharedPtr.h>

#include <string>
#include <vector>

namespace vt { namespace bootstrap {

/// An external program the bootstrap starts: its display name, command and
/// arguments, and an optional guard on a port that stands for the program
/// (while another process holds the port, the program counts as running).
class Application
{
public:
    /// The command and arguments start empty, and there is no guard.
    explicit Application(const std::string& name);
    virtual ~Application();

    /// Takes a new guard on port at once; a guard held before is released
    /// after the new one has been made.
    void setInstancePort(int port);
    /// True without a guard; otherwise whether the guard holds its port.
    bool canRun() const;
    /// Frees the guard's port and starts the command in the product directory
    /// without waiting for it. A failed start is logged, never thrown.
    virtual void run();

    /// The display name.
    const std::string& getName() const { return name; }

    /// Runs command with args to its end and answers whether its exit code
    /// equals expectedExitCode. Every failure answers false, and so does a
    /// command still running after timeoutMs (it is killed then).
    static bool checkExecutable(const std::string& command, const std::vector<std::string>& args,
                                int expectedExitCode, long timeoutMs = PROBE_LIMIT_MS);

    /// How long a probed program may take: far above a cold Java start on a
    /// slow machine, far below a player giving up.
    static constexpr long PROBE_LIMIT_MS = 30000;

protected:
    std::string name;
    std::string command;
    std::vector<std::string> args;
    Poco::SharedPtr<vt::util::ApplicationInstance> instance;
};

} }
