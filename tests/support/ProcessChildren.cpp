/*
 * Finds this process's children by reading the stat file of each numbered folder under /proc, and
 * waits by building that set afresh at each poll until it holds nothing beyond the kept one.
 */
#include "support/ProcessChildren.h"

#include "support/WaitUntil.h"

#include <Poco/DirectoryIterator.h>
#include <Poco/NumberParser.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

namespace vt { namespace test {

std::set<int> childrenOfThisProcess()
{
    // The kernel lists a zombie like any process until its parent reaps it.
    const std::string self = std::to_string(getpid());
    std::set<int> children;
    for (Poco::DirectoryIterator it(std::string("/proc")), end; it != end; ++it)
    {
        int pid = 0;
        if (!Poco::NumberParser::tryParse(it.name(), pid)) continue;
        std::ifstream in("/proc/" + it.name() + "/stat");
        std::string stat;
        // A process may end between the listing and this read; it is then passed over.
        if (!std::getline(in, stat)) continue;
        // "pid (command) state ppid ...": the command may hold blanks and parentheses.
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        // For "42 (a) b) S 7 ..." what follows the last parenthesis is " S 7 ...", so state is S
        // and ppid is 7.
        std::istringstream fields(stat.substr(close + 1));
        std::string state;
        std::string ppid;
        fields >> state >> ppid;
        if (ppid == self) children.insert(pid);
    }
    return children;
}

bool waitUntilNoChildBut(const std::set<int>& kept, int timeoutMs)
{
    return waitUntil(
        [&] {
            const std::set<int> children = childrenOfThisProcess();
            // The present children must be a subset of kept: a kept child that has ended does not
            // matter, and an empty set passes.
            return std::includes(kept.begin(), kept.end(), children.begin(), children.end());
        },
        timeoutMs);
}

} }
