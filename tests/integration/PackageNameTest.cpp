// Package names as a maker may give them, fetched from nginx, as a maker hosts updates.

#include "vtupdater/SoftwareUpdater.h"
#include "vtupdater/download/HttpUpdateSource.h"

#include "support/EngineTest.h"
#include "support/LogCapture.h"
#include "support/NginxServer.h"
#include "support/TestPackages.h"
#include "vtutil/Constants.h"

#include <Poco/File.h>
#include <Poco/TemporaryFile.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using vt::updater::HttpUpdateSource;
using vt::updater::SoftwareUpdater;

class PackageName : public vt::test::EngineTest
{
};

TEST_F(PackageName, EveryNameADriveCanHoldIsFetchedFromNginx)
{
    vt::test::NginxServer nginx;
    nginx.nameUpdatesAt(nginx.baseAddress());
    Poco::TemporaryFile scratch;
    Poco::File(scratch.path()).createDirectories();
    // A space, a byte-order mark, bytes outside ASCII, and characters that
    // mean something in an address.
    const std::vector<std::string> names = {"game 2.zip", "\xEF\xBB\xBFgame.zip", "spiel-\xC3\xA4-(1).zip",
                                            "50%25 #2.zip", "a+b;c=d&e@f!.zip"};
    std::string descriptor;
    for (std::size_t i = 0; i < names.size(); ++i)
    {
        const std::string folder = "game" + std::to_string(i);
        const vt::test::TestPackage package =
            vt::test::buildPackage(scratch.path(), names[i], {{"game.jar", "jar of " + names[i]}}, optionsFor("game.jar", folder));
        Poco::File(package.file).copyTo(nginx.updatesFolder() + "/" + names[i]);
        descriptor += package.line + "\n";
    }
    vt::test::writeTree(nginx.updatesFolder(), {{"vtupdate.info", descriptor}});

    SoftwareUpdater updater(paths, new HttpUpdateSource(nginx.baseAddress()));
    updater.setUpdateFile(vt::UPDATE_FILE_NAME);
    updater.setListener(&listener);
    ASSERT_EQ(1, updater.checkForUpdates());
    updater.run();

    for (std::size_t i = 0; i < names.size(); ++i)
    {
        EXPECT_EQ("jar of " + names[i], productFile("game" + std::to_string(i) + "/game.jar")) << names[i];
    }
    // nginx answered every package request: none was a bad request.
    EXPECT_EQ(std::string::npos, nginx.accessLog().find(" 400 ")) << nginx.accessLog();
}

}
