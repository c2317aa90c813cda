#pragma once

#include <string>
#include <vector>

namespace vt { namespace test {

/// A stand-in "fatattr" put first on this process's search path: each call
/// appends its arguments, joined by a space, as one line to a record file.
/// The search path is restored when this goes; the stub is removed when the process ends.
class FatattrStub
{
public:
    FatattrStub();
    ~FatattrStub();

    FatattrStub(const FatattrStub&) = delete;
    FatattrStub& operator=(const FatattrStub&) = delete;

    /// The calls recorded so far, one line each, in the order they were written.
    std::vector<std::string> calls() const;
    /// Waits until at least count calls are recorded or timeoutMs has passed;
    /// answers the calls recorded by then.
    std::vector<std::string> waitForCalls(std::size_t count, int timeoutMs = 10000) const;

private:
    std::string folder;
    std::string record;
    std::string savedPath;
};

} }
