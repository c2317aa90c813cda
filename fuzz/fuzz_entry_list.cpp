// The reader of a package's signed list of entries on any bytes.

#include "vtupdater/descriptor/PackageEntryList.h"

#include <Poco/Exception.h>

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    try
    {
        // A list read is one that writes back to the same bytes: nothing loose is taken.
        const vt::updater::PackageEntryList list = vt::updater::PackageEntryList::parse(bytes);
        if (list.text() != bytes) __builtin_trap();
    }
    catch (const Poco::DataFormatException&)
    {
    }
    return 0;
}
