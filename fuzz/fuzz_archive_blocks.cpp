// The streamed package reader on any bytes cut into small blocks: the first
// byte chooses their size (1 to 64), the rest is the package. Every record
// of the archive may then be split anywhere between two blocks.

#include "StreamedArchive.h"

namespace {

const std::size_t LARGEST_BLOCK = 64;

}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    vt::fuzz::receiveArchive(data + 1, size - 1, data[0] % LARGEST_BLOCK + 1);
    return 0;
}
