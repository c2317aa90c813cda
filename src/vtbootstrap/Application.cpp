// An external program the bootstrap starts, and how it is started.
#include "vtbootstrap/Application.h"

#include "vtutil/FileUtils.h"
#include "vtutil/Logging.h"
#include "vtutil/ProcessLauncher.h"

#include <Poco/Exception.h>

namespace vt { namespace bootstrap {

namespace {

// Text for the log only: arguments are not quoted, so {"-jar", "a b.jar"} reads as -jar a b.jar.
std::string joinArguments(const std::vector<std::string>& args)
{
    std::string joined;
    for (const auto& arg : args)
    {
        if (!joined.empty()) joined += ' ';
        joined += arg;
    }
    return joined;
}

}

Application::Application(const std::string& name) : name(name) {}

Application::~Application() = default;

void Application::setInstancePort(int port)
{
    // Keeps the old guard alive past the assignment below, so that it can still be released once
    // the new one exists.
    Poco::SharedPtr<vt::util::ApplicationInstance> previous = instance;
    instance = new vt::util::ApplicationInstance(port);
    if (previous) previous->release();
}

bool Application::canRun() const
{
    return instance.isNull() || instance->isAcquired();
}

// The guard is not taken back after its release, not even when the start fails. The failure is
// only logged, so the caller cannot tell from this call whether the program runs.
void Application::run()
{
    poco_debug_f2(vt::util::getLogger(), "Command: %s %s", command, joinArguments(args));
    try
    {
        // The started program takes its own guard on this port.
        if (instance) instance->release();
        // Not waited for: the program outlives the bootstrap.
        vt::util::ProcessLauncher::start(command, args, vt::util::FileUtils::getProductDirectory());
    }
    catch (const Poco::Exception& e)
    {
        poco_error_f1(vt::util::getLogger(), "Error launching application: %s", e.displayText());
    }
}

bool Application::checkExecutable(const std::string& command, const std::vector<std::string>& args,
                                  int expectedExitCode, long timeoutMs)
{
    poco_debug_f2(vt::util::getLogger(), "Checking executable: %s, args = %s", command, joinArguments(args));
    try
    {
        // No working directory is given here, unlike in run. A start that throws a Poco exception
        // ends in the catch below and answers false, like a wrong exit code.
        const int exitCode = vt::util::ProcessLauncher::waitAtMost(vt::util::ProcessLauncher::start(command, args), timeoutMs);
        poco_debug_f2(vt::util::getLogger(), "Exit code = %d, expected %d", exitCode, expectedExitCode);
        return exitCode == expectedExitCode;
    }
    catch (const Poco::Exception& e)
    {
        poco_debug_f2(vt::util::getLogger(), "Checking executable %s failed: %s", command, e.displayText());
        return false;
    }
}

} }
