#pragma once

#include <string>

namespace vt { namespace util {

/// Where a product's files are: its directory and the folders inside it,
/// computed once and handed to the code that works on them, so that nothing
/// below the start-up depends on the process-wide product directory.
struct ProductPaths
{
    /// The folders of the product directory productDir, which is kept as
    /// given (FileUtils::getProductDirectory gives it absolute, ending in
    /// "/"). Never throws.
    explicit ProductPaths(const std::string& productDir);

    /// The process's own product directory (FileUtils') and its folders.
    /// Never throws.
    static ProductPaths ofProcess();

    /// The product directory.
    std::string productDir;
    /// The library folder ".lib" in it (no final "/").
    std::string libraryDir;
    /// The temporary folder ".tmp" in it (no final "/").
    std::string tempDir;
};

} }
