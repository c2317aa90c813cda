#pragma once

#include <string>

namespace vt { namespace util {

/// What tells this boot of the computer from any other: a record of what was
/// on a drive holds only while the same boot still sees the same mount.
class ThisBoot
{
public:
    ThisBoot() = delete;

    /// The kernel's id of this boot; empty when the system does not say. Never throws.
    static std::string id();
};

} }
