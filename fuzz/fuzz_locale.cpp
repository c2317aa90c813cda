// The locale file reader on any bytes.

#include "vtutil/LocaleFile.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string language = vt::util::LocaleFile::parse(std::string(reinterpret_cast<const char*>(data), size));
    // Language and country are each read from the input (they may overlap).
    if (language.size() > 2 * size + 1) __builtin_trap();
    return 0;
}
