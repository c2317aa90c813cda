#include "support/FatattrStub.h"

#include "support/WaitUntil.h"

#include <Poco/DirectoryIterator.h>
#include <Poco/Environment.h>
#include <Poco/File.h>
#include <Poco/NumberParser.h>
#include <Poco/TemporaryFile.h>

#include <fstream>
#include <sstream>

#include <unistd.h>

namespace vt { namespace test {

FatattrStub::FatattrStub():
    folder(Poco::TemporaryFile::tempName()),
    savedPath(Poco::Environment::get("PATH", ""))
{
    Poco::File(folder).createDirectories();
    // Kept until the process ends: calls started just before this goes may still run the stub.
    Poco::TemporaryFile::registerForDeletion(folder);
    record = folder + "/calls";
    const std::string script = folder + "/fatattr";
    {
        std::ofstream out(script);
        out << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << record << "'\n";
    }
    Poco::File(script).setExecutable(true);
    Poco::Environment::set("PATH", folder + (savedPath.empty() ? "" : ":" + savedPath));
}

FatattrStub::~FatattrStub()
{
    Poco::Environment::set("PATH", savedPath);
}

std::vector<std::string> FatattrStub::calls() const
{
    std::vector<std::string> lines;
    std::ifstream in(record);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

std::vector<std::string> FatattrStub::waitForCalls(std::size_t count, int timeoutMs) const
{
    std::vector<std::string> lines;
    waitUntil([&] { return (lines = calls()).size() >= count; }, timeoutMs);
    return lines;
}

int zombieChildCount(const std::string& command)
{
    const std::string self = std::to_string(getpid());
    int zombies = 0;
    for (Poco::DirectoryIterator it(std::string("/proc")), end; it != end; ++it)
    {
        int pid = 0;
        if (!Poco::NumberParser::tryParse(it.name(), pid)) continue;
        std::ifstream in("/proc/" + it.name() + "/stat");
        std::string stat;
        if (!std::getline(in, stat)) continue;
        // "pid (command) state ppid ...": the command may hold blanks and parentheses.
        const auto open = stat.find('(');
        const auto close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open) continue;
        if (stat.substr(open + 1, close - open - 1) != command) continue;
        std::istringstream fields(stat.substr(close + 1));
        std::string state;
        std::string ppid;
        fields >> state >> ppid;
        if (state == "Z" && ppid == self) ++zombies;
    }
    return zombies;
}

} }
