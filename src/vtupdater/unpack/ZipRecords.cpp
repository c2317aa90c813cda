// The zip format's records, names and zip64 fields.
#include "vtupdater/unpack/ZipRecords.h"

#include <Poco/Exception.h>
#include <Poco/StringTokenizer.h>

#include <algorithm>

namespace vt { namespace updater { namespace zip {

void refuse(const std::string& what, const std::string& detail)
{
    throw Poco::DataFormatException("Damaged or hostile archive: " + what, detail);
}

bool isSafeName(const std::string& name)
{
    if (name.empty() || name[0] == '/' || name == "/") return false;
    for (const char c : name)
    {
        if (static_cast<unsigned char>(c) < 0x20 || c == '\\' || c == 0x7F) return false;
    }
    const std::string body = name.back() == '/' ? name.substr(0, name.size() - 1) : name;
    const Poco::StringTokenizer components(body, "/");
    // "a//b" gives an empty component; the tokenizer drops a trailing one, so compare counts too.
    if (components.count() != static_cast<std::size_t>(std::count(body.begin(), body.end(), '/')) + 1) return false;
    for (const auto& component : components)
    {
        if (component.empty() || component == "." || component == "..") return false;
    }
    return true;
}

void applyZip64Extra(const std::string& extra, Poco::UInt64& size, Poco::UInt64& packedSize, Poco::UInt64* offset,
                     const std::string& name)
{
    const bool needSize = size == 0xFFFFFFFF;
    const bool needPacked = packedSize == 0xFFFFFFFF;
    const bool needOffset = offset && *offset == 0xFFFFFFFF;
    std::size_t at = 0;
    bool found = false;
    while (at + 4 <= extra.size())
    {
        const auto* field = reinterpret_cast<const unsigned char*>(extra.data() + at);
        const std::size_t length = static_cast<std::size_t>(le(field + 2, 2));
        if (at + 4 + length > extra.size()) refuse("extra field runs past its record", name);
        if (le(field, 2) == ZIP64_EXTRA_ID)
        {
            if (found) refuse("two zip64 fields", name);
            found = true;
            const unsigned char* value = field + 4;
            const std::size_t needed = 8 * ((needSize ? 1 : 0) + (needPacked ? 1 : 0) + (needOffset ? 1 : 0));
            if (length < needed) refuse("zip64 field too short", name);
            if (needSize) size = le(value, 8), value += 8;
            if (needPacked) packedSize = le(value, 8), value += 8;
            if (needOffset) *offset = le(value, 8);
        }
        at += 4 + length;
    }
    if (at != extra.size()) refuse("extra field damaged", name);
    if ((needSize || needPacked || needOffset) && !found) refuse("zip64 values missing", name);
}

bool hasZip64Extra(const std::string& extra)
{
    for (std::size_t at = 0; at + 4 <= extra.size();)
    {
        const auto* field = reinterpret_cast<const unsigned char*>(extra.data() + at);
        if (le(field, 2) == ZIP64_EXTRA_ID) return true;
        at += 4 + static_cast<std::size_t>(le(field + 2, 2));
    }
    return false;
}

} } }
