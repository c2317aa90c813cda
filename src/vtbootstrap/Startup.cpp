// The start-up steps that main runs in order.
#include "vtbootstrap/Startup.h"

#include "vtbootstrap/JavaApplication.h"
#include "vtutil/ApplicationInstance.h"
#include "vtutil/Configuration.h"
#include "vtutil/Constants.h"
#include "vtutil/FileUtils.h"
#include "vtutil/Logging.h"

#include <Poco/Path.h>

#include <mutex>

namespace vt { namespace bootstrap {

// For example, "bin/start" run from /home/p becomes /home/p/bin/start, and /home/p/bin/ is passed
// on.
void setupProductDirectory(const std::string& programPath)
{
    Poco::Path path(programPath);
    path.makeAbsolute();
    vt::util::FileUtils::setProductDirectory(path.parent().toString());
}

bool isOnlyBootstrapInstance(const Poco::AutoPtr<Poco::Util::AbstractConfiguration>& configuration)
{
    // Held until the process exits, so that a second bootstrap stops at once.
    static Poco::SharedPtr<vt::util::ApplicationInstance> guard;
    static std::once_flag taken;
    // Only the first call reads the port from the configuration; later calls reuse the same guard.
    // If making it throws, the flag stays unset and the next call tries again.
    std::call_once(taken, [&] {
        guard = new vt::util::ApplicationInstance(
            vt::util::readPort(*configuration, KEY_BS_INSTANCE_SOCKET, DEFAULT_BS_INSTANCE_PORT));
    });
    return guard->isAcquired();
}

Poco::SharedPtr<Application> createLauncherApplication(
    const Poco::AutoPtr<Poco::Util::AbstractConfiguration>& configuration)
{
    JavaApplication* java = new JavaApplication(PRODUCT_NAME);
    // The shared pointer owns the object from here on; the raw pointer stays only to reach
    // jarPath, which Application does not have.
    Poco::SharedPtr<Application> launcher(java);
    java->setInstancePort(vt::util::readPort(*configuration, KEY_VT_INSTANCE_SOCKET, DEFAULT_VT_INSTANCE_PORT));
    java->jarPath = vt::util::FileUtils::getLibraryDirectory() + "/vtlauncher.jar";
    return launcher;
}

std::unique_ptr<UpdateController> runAutoUpdate(const Poco::AutoPtr<Poco::Util::AbstractConfiguration>& configuration)
{
    // With the update off no controller is made, so callers must expect an empty pointer.
    if (!vt::util::readBool(*configuration, KEY_AUTO_UPDATE, DEFAULT_AUTO_UPDATE)) return nullptr;
    auto controller = std::make_unique<UpdateController>(configuration);
    controller->run();
    return controller;
}

} }
