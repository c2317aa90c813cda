#pragma once

namespace vt { namespace test {

/// A TCP port on 127.0.0.1 that was free a moment ago: bound to port 0, read back, closed.
/// Throws Poco::Exception when no socket can be bound.
int freePort();

} }
