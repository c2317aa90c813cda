#pragma once

#include <string>

namespace vt { namespace util {

/// Copying one regular file quickly: streamed through a large buffer and not
/// forced to disk (Poco::File::copyTo syncs every file, which makes copying
/// many small files slow).
class FileCopy
{
public:
    FileCopy() = delete;

    /// Copies the content of source to destination (created or replaced),
    /// keeping the source's permission bits. Throws Poco::Exception on failure.
    static void copyFile(const std::string& source, const std::string& destination);
};

} }
