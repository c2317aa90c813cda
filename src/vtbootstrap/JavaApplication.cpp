// The product's Java launcher and the runtime that starts it.
#include "vtbootstrap/JavaApplication.h"

#include "vtui/UI.h"
#include "vtutil/Constants.h"
#include "vtutil/Logging.h"

#include <Poco/Environment.h>

namespace vt { namespace bootstrap {

namespace {

const char* const NO_JAVA_HEADING = "No Java found!";
const char* const NO_JAVA_LINE_1 = "You need to have Java installed to play Vantorel on this Operating System.";
const char* const NO_JAVA_LINE_2 = "You can download Java for free from https://www.java.com.";

}

JavaApplication::JavaApplication(const std::string& name) : Application(name) {}

JavaApplication::~JavaApplication() = default;

// A command whose start throws a Poco exception answers false as well, since checkExecutable
// catches it; the default limit of 30 seconds applies.
bool JavaApplication::checkJava(const std::string& command)
{
    return checkExecutable(command, {"-version"}, 0);
}

bool JavaApplication::findBundledJava()
{
    return false;
}

bool JavaApplication::findSystemJava()
{
    // A runtime found earlier is kept without a new probe.
    if (java) return true;
    if (Poco::Environment::has("JAVA_HOME"))
    {
        // Appended as given: a home ending in "/" gives "//bin/java", which still works.
        const std::string candidate = Poco::Environment::get("JAVA_HOME") + "/bin/java";
        // Stored only after it has answered, so a stale JAVA_HOME falls through to the search
        // path.
        if (checkJava(candidate))
        {
            java = new JavaInstallation{candidate};
            return true;
        }
    }
    if (checkJava("java"))
    {
        java = new JavaInstallation{"java"};
        return true;
    }
    return false;
}

Poco::SharedPtr<JavaInstallation> JavaApplication::getJava()
{
    // Evaluated left to right and stopped at the first success: a known runtime costs no probe. A
    // failure is not remembered, so the next call probes again, for up to 30 seconds per
    // candidate.
    if (!java && !findBundledJava() && !findSystemJava())
    {
        vt::util::getLogger().fatal("Java not installed!", __FILE__, __LINE__);
    }
    if (!java) return Poco::SharedPtr<JavaInstallation>();
    poco_information_f1(vt::util::getLogger(), "Java exe: %s", java->executable);
    return java;
}

void JavaApplication::run()
{
    Poco::SharedPtr<JavaInstallation> runtime = getJava();
    if (runtime)
    {
        command = runtime->executable;
        args.push_back("-jar");
        args.push_back(jarPath);
        Application::run();
    }
    else
    {
        // Application::run is not reached on this path, so a guard on the instance port is not
        // released here.
        vt::ui::UI::showInfoDialog(NO_JAVA_HEADING, NO_JAVA_LINE_1, NO_JAVA_LINE_2, vt::BLANK_TEXT, vt::BLANK_TEXT);
    }
}

} }
