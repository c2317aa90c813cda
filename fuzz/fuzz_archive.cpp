// The package archive check and unpacking on any bytes: whatever passes the
// check is unpacked (to nowhere) within its declared sizes.

#include "vtupdater/PackageArchive.h"

#include <Poco/Exception.h>

#include <cstddef>
#include <cstdint>
#include <sstream>

namespace {

/// Counts what it is given and keeps nothing.
class CountingBuffer: public std::streambuf
{
public:
    std::size_t count = 0;

protected:
    std::streamsize xsputn(const char*, std::streamsize n) override
    {
        count += static_cast<std::size_t>(n);
        return n;
    }
    int_type overflow(int_type c) override
    {
        ++count;
        return traits_type::not_eof(c);
    }
};

}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    try
    {
        for (const auto& entry : vt::updater::PackageArchive::readEntries(in))
        {
            if (entry.name.empty() || entry.dataOffset + entry.packedSize > size) __builtin_trap();
            CountingBuffer counter;
            std::ostream out(&counter);
            try
            {
                vt::updater::PackageArchive::copyEntry(in, entry, out);
                if (counter.count != entry.size) __builtin_trap();
            }
            catch (const Poco::DataFormatException&)
            {
                if (counter.count > entry.size) __builtin_trap();
            }
        }
    }
    catch (const Poco::Exception&)
    {
        // Refused: the expected outcome for almost every input.
    }
    return 0;
}
