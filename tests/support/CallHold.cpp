/*
 * Keeps a test and the preloaded hold in step through two files in a temporary folder: the hold
 * creates "held" when it starts waiting, and release writes "release" to end the wait.
 */
#include "support/CallHold.h"

#include "support/BuildPaths.h"
#include "support/ProgramDrive.h"
#include "support/WaitUntil.h"

#include <Poco/File.h>
#include <Poco/TemporaryFile.h>

#include <utility>

namespace vt { namespace test {

CallHold::CallHold(Settings what): what(std::move(what)), folder(Poco::TemporaryFile::tempName())
{
    Poco::File(folder).createDirectories();
}

CallHold::~CallHold()
{
    // A destructor must not throw, so a failed cleanup is ignored.
    try
    {
        release();
        Poco::File(folder).remove(true);
    }
    catch (...)
    {
    }
}

std::map<std::string, std::string> CallHold::environment() const
{
    std::map<std::string, std::string> variables = what;
    variables["LD_PRELOAD"] = callHoldLibrary();
    variables["VT_HOLD_FOLDER"] = folder;
    return variables;
}

bool CallHold::waitUntilHeld(int timeoutMs) const
{
    return waitUntil([this] { return Poco::File(folder + "/held").exists(); }, timeoutMs);
}

void CallHold::release() const
{
    writeFile(folder + "/release", "go");
}

} }
