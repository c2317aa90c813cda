#pragma once

#include "vtutil/ProductPaths.h"

#include <string>

namespace vt { namespace updater {

/// What an update tidies in the product besides installing packages. No instances.
class ProductTidying
{
public:
    ProductTidying() = delete;

    /// After the package of that name was installed: removes the files that
    /// older versions of its desktop bundle held, if it is a bundle's
    /// package. Never fails.
    static void removeObsoleteBundleFiles(const vt::util::ProductPaths& paths, const std::string& packageName);
    /// Marks the drive's helper files and folders hidden. Never fails.
    static void hideHelperFiles(const vt::util::ProductPaths& paths);
};

} }
