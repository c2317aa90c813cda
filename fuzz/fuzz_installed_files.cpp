// The reader of a package's list of installed files on any bytes, as a
// damaged drive may hold them: it refuses with Poco::DataFormatException, or
// gives a list that is written back byte for byte, in name order, whose every
// path stays below its target folder.

#include "vtupdater/install/InstalledFiles.h"
#include "vtutil/PathRules.h"

#include <Poco/Exception.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

void check(bool promise)
{
    if (!promise) __builtin_trap();
}

}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    vt::updater::InstalledFiles list;
    try
    {
        list = vt::updater::InstalledFiles::fromText(text);
    }
    catch (const Poco::DataFormatException&)
    {
        return 0;
    }
    check(list.text() == text);
    check(vt::util::PathRules::isContainedRelativePath(list.targetDir));
    for (std::size_t i = 0; i < list.files.size(); ++i)
    {
        check(vt::util::PathRules::isContainedRelativePath(list.files[i].name));
        check(i == 0 || list.files[i - 1].name < list.files[i].name);
        check(list.find(list.files[i].name) == &list.files[i]);
    }
    return 0;
}
