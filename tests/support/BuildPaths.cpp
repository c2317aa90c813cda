/*
 * Returns paths that are fixed at compile time through the VT_ macros; each call builds a new
 * string from its macro.
 */
#include "support/BuildPaths.h"

namespace vt { namespace test {

std::string sourceDir()
{
    return VT_SOURCE_DIR;
}

std::string demoDir()
{
    return VT_DEMO_DIR;
}

std::string builtBootstrap()
{
    return VT_BOOTSTRAP_PATH;
}

std::string packageTool()
{
    return VT_PACKAGE_PATH;
}

std::string updateTestPrograms()
{
    return VT_UPDATE_TEST_PROGRAMS;
}

std::string callHoldLibrary()
{
    return VT_CALL_HOLD_PATH;
}

} }
