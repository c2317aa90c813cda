// What an update tidies in the product besides installing packages.
#include "vtupdater/ProductTidying.h"

#include "vtutil/FileTools.h"
#include "vtutil/FileUtils.h"
#include "vtutil/PathRules.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Path.h>

namespace vt { namespace updater {

using vt::util::FileTools;
using vt::util::FileUtils;
using vt::util::PathRules;

namespace {

/// Desktop bundles whose older versions held files that a new version no longer has.
const struct
{
    const char* packageName;
    const char* bundleName;
} BUNDLES[] = {{"Vantorel.app.zip", "Vantorel"}, {"Orchidmill.app.zip", "Orchidmill"}};

const char* const OBSOLETE_BUNDLE_FILES[] = {
    ".app/Contents/Resources/Java/vtbootstrap.jar",
    ".app/Contents/Resources/Java/bootstrap.jar",
    ".app/Contents/MacOS/JavaAppLauncher",
    ".app/Contents/MacOS/JavaApplicationStub",
};

const char* const HIDDEN_SCRIPTS[] = {"Vantorel_linux.bat", "Orchidmill_linux.bat"};

void removeBundleFiles(const std::string& productDir, const std::string& bundleName)
{
    for (const char* suffix : OBSOLETE_BUNDLE_FILES)
    {
        try
        {
            const std::string path = FileUtils::join(productDir, bundleName + suffix);
            // A bundle folder that links out of the product is not ours to clean.
            if (!PathRules::resolvesInsideFolder(Poco::Path(path).parent().toString(), productDir)) continue;
            Poco::File file(path);
            if (file.exists()) file.remove(false);
        }
        catch (const Poco::Exception&)
        {
            // A file that cannot be removed stays; the bundle works without its removal.
        }
    }
}

}

void ProductTidying::removeObsoleteBundleFiles(const vt::util::ProductPaths& paths, const std::string& packageName)
{
    for (const auto& bundle : BUNDLES)
    {
        if (packageName == bundle.packageName) removeBundleFiles(paths.productDir, bundle.bundleName);
    }
}

void ProductTidying::hideHelperFiles(const vt::util::ProductPaths& paths)
{
    for (const char* script : HIDDEN_SCRIPTS)
    {
        FileTools::makeHidden(FileUtils::join(paths.productDir, script));
    }
    FileTools::makeHidden(paths.tempDir);
    FileTools::makeHidden(paths.libraryDir);
}

} }
