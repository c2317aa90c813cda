#pragma once

#include <string>

namespace vt { namespace bootstrap {

/// A Java runtime that answered "-version".
struct JavaInstallation
{
    /// The command that starts it: "$JAVA_HOME/bin/java" or "java".
    std::string executable;
};

} }
