#pragma once

#include <Poco/Zip/ZipCommon.h>

#include <set>
#include <string>

namespace vt { namespace package {

/// How a package holds a file's bytes. Deflating dense data (packed game
/// assets, media, archives) costs the maker's and every drive's time and
/// saves nothing, so a file is deflated only when that pays. No instances.
class EntryCompression
{
public:
    EntryCompression() = delete;

    /// The share of its size that deflating must save.
    static constexpr double LEAST_SAVING = 0.05;
    /// How much of a file is deflated to judge it.
    static constexpr std::size_t SAMPLE_SIZE = 1024 * 1024;

    /// CM_STORE for a file whose extension (lower case, without the dot) is
    /// in storeExtensions, or whose first SAMPLE_SIZE bytes (all of them in a
    /// smaller file) deflate by less than LEAST_SAVING; CM_DEFLATE otherwise.
    /// Throws Poco::Exception when the file cannot be read.
    static Poco::Zip::ZipCommon::CompressionMethod methodFor(const std::string& path,
                                                             const std::set<std::string>& storeExtensions);
    /// The same judgement for bytes held in memory.
    static Poco::Zip::ZipCommon::CompressionMethod methodForBytes(const std::string& bytes);
};

} }
