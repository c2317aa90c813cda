// Judges whether deflating a file is worth it, from a sample of its bytes.
#include "vtpackage/EntryCompression.h"

#include <Poco/DeflatingStream.h>
#include <Poco/FileStream.h>
#include <Poco/Path.h>
#include <Poco/String.h>

#include <sstream>
#include <vector>

namespace vt { namespace package {

namespace {

/// Raw deflate, as inside a zip entry, at the level the packages use.
const int RAW_DEFLATE_WINDOW = -15;
const int PACKAGE_LEVEL = 6;

}

Poco::Zip::ZipCommon::CompressionMethod EntryCompression::methodFor(const std::string& path,
                                                                    const std::set<std::string>& storeExtensions)
{
    // A listed extension decides without opening the file. "A.PNG" matches "png", but an
    // upper-case entry in the set would never match.
    if (storeExtensions.count(Poco::toLower(Poco::Path(path).getExtension())) != 0) return Poco::Zip::ZipCommon::CM_STORE;
    Poco::FileInputStream in(path, std::ios::in | std::ios::binary);
    std::vector<char> sample(SAMPLE_SIZE);
    in.read(sample.data(), static_cast<std::streamsize>(sample.size()));
    // A file shorter than the sample fills only part of the buffer. Cutting at gcount keeps the
    // unused zero bytes, which deflate very well, out of the judgement.
    return methodForBytes(std::string(sample.data(), static_cast<std::size_t>(in.gcount())));
}

Poco::Zip::ZipCommon::CompressionMethod EntryCompression::methodForBytes(const std::string& bytes)
{
    // Also keeps the division below from dividing by zero.
    if (bytes.empty()) return Poco::Zip::ZipCommon::CM_STORE;
    std::ostringstream deflated;
    Poco::DeflatingOutputStream deflating(deflated, RAW_DEFLATE_WINDOW, PACKAGE_LEVEL);
    deflating.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Writes out what the deflater still holds; measured earlier, the size would be too small.
    deflating.close();
    // 1000 bytes that deflate to 940 save 0.06 and are deflated; at 960 they save 0.04 and are
    // stored. Growth gives a negative saving, so stored too.
    const double saved = 1.0 - static_cast<double>(deflated.str().size()) / static_cast<double>(bytes.size());
    return saved >= LEAST_SAVING ? Poco::Zip::ZipCommon::CM_DEFLATE : Poco::Zip::ZipCommon::CM_STORE;
}

} }
