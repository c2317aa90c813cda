// The streamed package reader on any bytes, received at once and handed to
// the unpacking as one block (as the engine's blocks hand over any package
// smaller than they are).

#include "StreamedArchive.h"

#include <algorithm>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // A block of the input's size: the engine's would only cost the time to clear it.
    vt::fuzz::receiveArchive(data, size, std::max<std::size_t>(size, 1));
    return 0;
}
