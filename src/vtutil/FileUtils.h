#pragma once

#include <string>

namespace vt { namespace util {

/// The product directory on its drive and the folders inside it, given once
/// at the start. No instances; the product directory is the only state, and
/// every folder is computed from it when asked for.
class FileUtils
{
public:
    FileUtils() = delete;

    /// The product directory as stored; "." until setProductDirectory is called.
    static std::string getProductDirectory();
    /// Stores the directory text unchanged and logs it at information level.
    static void setProductDirectory(const std::string& directory);
    /// The product directory joined with ".lib".
    static std::string getLibraryDirectory();

    /// The joining rule of every path built here: base taken as a folder (a
    /// final "/" optional, never doubled; "." contributes nothing), name
    /// appended as the last component, no final "/" on the result.
    static std::string join(const std::string& base, const std::string& name);
    /// folder, then relative as path components; an empty relative path is the folder itself.
    static std::string below(const std::string& folder, const std::string& relative);
};

} }
