#pragma once

#include "vtpackage/PackageBuilder.h"

#include <string>
#include <vector>

namespace vt { namespace package {

/// The maker's description of a release, a small text file kept in version
/// control beside the product's folders. One block per package, each
/// starting with its name; "#" starts a comment line:
///
///     package game.zip
///     folder game              (relative to the description's own folder)
///     check-file version.txt   (relative to the package's folder)
///     target-dir game          (optional: relative to the product directory)
///     note Game files          (optional)
///     critical                 (optional; also "critical true" or "critical false")
class ReleaseDescription
{
public:
    /// One package of the release.
    struct Package
    {
        /// The package's file name on the server.
        std::string name;
        /// The folder it packs, absolute.
        std::string folder;
        PackageBuilder::Options options;
        /// Where it is described, for messages.
        int line = 0;
    };

    /// Reads the description. Throws Poco::DataFormatException naming the
    /// file and line of a key it does not know, a value missing, a package
    /// without its folder or check file, or two packages of one name (also
    /// when they differ only in case: FAT drives hold them as one); throws
    /// Poco::FileException when it cannot be read.
    static std::vector<Package> read(const std::string& file);
};

} }
