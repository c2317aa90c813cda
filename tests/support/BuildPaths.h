#pragma once

#include <string>

namespace vt { namespace test {

// Where the build put what the tests use. Kept in one file of their own so
// that only it is compiled again when the build folder moves.

/// The project's source folder.
std::string sourceDir();
/// The built demo parts: the launcher jar, locale files written by Java.
std::string demoDir();
/// The program built by this build.
std::string builtBootstrap();
/// The maker's packaging tool built by this build.
std::string packageTool();
/// The folder where scripts/update-test-programs.sh puts the programs that
/// the tests of the program updating itself install, with their keys.
std::string updateTestPrograms();
/// The library preloaded to hold a call of the program; empty in builds without it.
std::string callHoldLibrary();

} }
