#pragma once

#include <string>

namespace vt { namespace test {

/// The product directory of this test process: a fresh temporary folder, set
/// with FileUtils::setProductDirectory on the first call and removed when the
/// process ends. Ends in "/". The library and temporary folder paths are fixed
/// by their first use for the whole process, so every test that needs a
/// product directory takes this one; each test removes what it creates in it.
/// Throws std::logic_error when those folder paths were fixed before it was set.
std::string productDirectoryForTests();

} }
