#pragma once

#include "vtbootstrap/Application.h"
#include "vtbootstrap/UpdateController.h"

#include <Poco/AutoPtr.h>
#include <Poco/SharedPtr.h>
#include <Poco/Util/AbstractConfiguration.h>

#include <memory>
#include <string>

namespace vt { namespace bootstrap {

/// The steps of a start-up that main runs in order.

/// Makes programPath absolute against the working directory (links are not
/// resolved) and gives the folder that holds it to FileUtils as the product directory.
void setupProductDirectory(const std::string& programPath);

/// Takes the bootstrap's own guard on the first call ("bs_instance_socket")
/// and keeps it until the process exits. Answers whether the guard holds its port.
bool isOnlyBootstrapInstance(const Poco::AutoPtr<Poco::Util::AbstractConfiguration>& configuration);

/// The product's launcher, guarded on the "vt_instance_socket" port, with the
/// launcher jar of the library folder.
Poco::SharedPtr<Application> createLauncherApplication(
    const Poco::AutoPtr<Poco::Util::AbstractConfiguration>& configuration);

/// Runs the automatic update when "auto_update" allows it; returns when the
/// launch may go ahead, whatever the update's outcome. Answers the controller
/// (empty when the update is off): keep it until the launcher has been
/// started, since letting it go joins an update thread that is still ending.
std::unique_ptr<UpdateController> runAutoUpdate(const Poco::AutoPtr<Poco::Util::AbstractConfiguration>& configuration);

} }
