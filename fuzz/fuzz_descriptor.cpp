// The update descriptor reader on any bytes.

#include "vtupdater/UpdateInfo.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <sstream>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    const std::unique_ptr<vt::updater::UpdateInfo> info(vt::updater::UpdateInfo::read(in));
    for (const auto& entry : info->entries)
    {
        // An entry whose valid flag is false must never come out of the reader, so one that does
        // is turned into a crash the fuzzer records.
        if (!entry->valid) __builtin_trap();
    }
    return 0;
}
