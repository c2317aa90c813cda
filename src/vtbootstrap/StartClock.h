#pragma once

#include <Poco/Timespan.h>

namespace vt { namespace bootstrap {

/// Time since the program started: what the player has waited so far.
class StartClock
{
public:
    StartClock() = delete;

    static Poco::Timespan elapsed();
};

} }
