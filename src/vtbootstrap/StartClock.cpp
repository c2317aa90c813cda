// The time the program has been running, from before main.
#include "vtbootstrap/StartClock.h"

#include <Poco/Timestamp.h>

namespace vt { namespace bootstrap {

namespace {

/// Set while the program is loaded, before main runs.
const Poco::Timestamp started;

}

Poco::Timespan StartClock::elapsed()
{
    return Poco::Timespan(started.elapsed());
}

} }
