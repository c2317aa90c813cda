#pragma once

#include <functional>

namespace vt { namespace test {

/// How often a wait looks again, unless it says otherwise.
inline constexpr int POLL_MS = 20;

/// Looks at condition until it holds or timeoutMs has passed, pollMs apart:
/// at least once, and once more when the time is up. Answers whether it held.
bool waitUntil(const std::function<bool()>& condition, int timeoutMs, int pollMs = POLL_MS);

} }
