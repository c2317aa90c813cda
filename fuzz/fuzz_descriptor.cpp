// The update descriptor reader and its sequence line on any bytes.

#include "vtupdater/descriptor/UpdateInfo.h"
#include "vtupdater/descriptor/UpdateSequence.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <sstream>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    std::istringstream in(bytes);
    const std::unique_ptr<vt::updater::UpdateInfo> info(vt::updater::UpdateInfo::read(in));
    for (const auto& entry : info->entries)
    {
        if (!entry->valid) __builtin_trap();
    }
    // Setting the sequence and reading it back must agree, whatever the descriptor held.
    using vt::updater::UpdateSequence;
    const Poco::UInt64 sequence = UpdateSequence::of(bytes) + 1;
    if (UpdateSequence::of(UpdateSequence::withSequence(bytes, sequence)) != sequence) __builtin_trap();
    return 0;
}
