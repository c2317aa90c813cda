#pragma once

#include <set>

namespace vt { namespace test {

/// The process ids of this process's children, running or ended and not yet
/// reaped (zombies), whichever of its threads started them.
std::set<int> childrenOfThisProcess();

/// Waits, for at most timeoutMs, until this process has no child, running or
/// zombie, other than those in kept (the children it had before the test's
/// action, such as the test X server); answers whether it came to that.
bool waitUntilNoChildBut(const std::set<int>& kept, int timeoutMs = 10000);

} }
