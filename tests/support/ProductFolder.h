#pragma once

#include "vtutil/ProductPaths.h"

#include <Poco/TemporaryFile.h>

#include <string>

namespace vt { namespace test {

/// A product directory of the test's own: a fresh, empty folder under the
/// temporary folder, removed with everything in it when this object goes.
class ProductFolder
{
public:
    /// Creates the folder. Throws Poco::Exception.
    ProductFolder();

    /// The folder, absolute and ending in "/", as the start-up hands it on.
    const std::string& path() const { return directory; }
    /// Its folders as the engine is given them.
    vt::util::ProductPaths paths() const { return vt::util::ProductPaths(directory); }

private:
    Poco::TemporaryFile folder;
    std::string directory;
};

} }
