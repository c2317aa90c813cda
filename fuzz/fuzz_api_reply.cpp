// The update API's reply on any bytes: whatever address it yields is https,
// ending in "/".

#include "vtupdater/descriptor/ApiReply.h"

#include <Poco/URI.h>

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string address =
        vt::updater::ApiReply::packageBaseAddress(std::string(reinterpret_cast<const char*>(data), size));
    if (!address.empty() && (Poco::URI(address).getScheme() != "https" || address.back() != '/')) __builtin_trap();
    return 0;
}
