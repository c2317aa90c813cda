/*
 * Writes a shell script called fatattr into a fresh folder and puts that folder at the head of
 * PATH, so a lookup by name finds it first. Script and test share just the record file, whose path
 * is written into the script.
 */
#include "support/FatattrStub.h"

#include "support/WaitUntil.h"

#include <Poco/Environment.h>
#include <Poco/File.h>
#include <Poco/TemporaryFile.h>

#include <fstream>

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
        // The block closes the stream before the script can be run; executing a file still open
        // for writing may fail.
        std::ofstream out(script);
        out << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << record << "'\n";
    }
    Poco::File(script).setExecutable(true);
    // With no earlier PATH the colon is left out, because an empty entry would mean the current
    // directory.
    Poco::Environment::set("PATH", folder + (savedPath.empty() ? "" : ":" + savedPath));
}

FatattrStub::~FatattrStub()
{
    Poco::Environment::set("PATH", savedPath);
}

std::vector<std::string> FatattrStub::calls() const
{
    std::vector<std::string> lines;
    // Before the first call there is no record file; the read then fails and the answer is empty.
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

} }
