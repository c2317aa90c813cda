// The bootstrap: finds its drive folder, makes sure it runs alone, brings the
// product up to date and starts the product's Java launcher.

#include "vtbootstrap/Application.h"
#include "vtbootstrap/Startup.h"
#include "vtui/UI.h"
#include "vtutil/Configuration.h"
#include "vtutil/Constants.h"
#include "vtutil/CurrentLocale.h"
#include "vtutil/Logging.h"
#include "vtutil/VersionNumber.h"

#include <Poco/Exception.h>

#include <exception>
#include <iostream>

using vt::util::CurrentLocale;
using vt::util::getLogger;

namespace {

int runStartup(const std::string& programPath)
{
    // First of all: the logger and the configuration are found through the product directory.
    vt::bootstrap::setupProductDirectory(programPath);
    poco_information_f1(getLogger(), "Bootstrap %s", vt::util::programVersionInfo());

    try
    {
        vt::ui::UI::init();
    }
    catch (const Poco::Exception& e)
    {
        poco_warning_f1(getLogger(), "Error in UI::init(): %s", e.displayText());
    }
    catch (...)
    {
        poco_warning(getLogger(), "Error in UI::init()");
    }

    Poco::AutoPtr<Poco::Util::AbstractConfiguration> configuration = vt::util::loadConfiguration();

    if (!vt::bootstrap::isOnlyBootstrapInstance(configuration))
    {
        poco_error(getLogger(), "Another bootstrap instance is running. Exiting.");
        return -1;
    }

    Poco::SharedPtr<vt::bootstrap::Application> application = vt::bootstrap::createLauncherApplication(configuration);
    if (!application->canRun())
    {
        poco_error_f1(getLogger(), "Error: %s application is already running.", application->getName());
        vt::ui::UI::showInfoDialog(CurrentLocale::getText("ONE_INSTANCE_HEADING"),
                                   CurrentLocale::getText("ONE_INSTANCE_1"),
                                   CurrentLocale::getText("ONE_INSTANCE_2"), vt::BLANK_TEXT, vt::BLANK_TEXT);
        return -1;
    }

    std::unique_ptr<vt::bootstrap::UpdateController> update = vt::bootstrap::runAutoUpdate(configuration);

    poco_debug_f1(getLogger(), "Running %s", application->getName());
    application->run();

    // The update thread, told to stop before the launch, ends before the process does.
    update.reset();
    return 0;
}

/// The one line for a failure that nothing below main handled.
void reportUnexpected(const std::string& reason)
{
    try
    {
        poco_error_f1(getLogger(), "Unexpected error, ending: %s", reason);
    }
    catch (...)
    {
        std::cerr << "Unexpected error, ending: " << reason << std::endl;
    }
}

}

int main(int argc, char** argv)
{
    (void)argc;
    const std::string programPath = argv[0] ? argv[0] : "";
    try
    {
        return runStartup(programPath);
    }
    catch (const Poco::Exception& e)
    {
        reportUnexpected(e.displayText());
    }
    catch (const std::exception& e)
    {
        reportUnexpected(e.what());
    }
    catch (...)
    {
        reportUnexpected("unknown exception");
    }
    return -1;
}
