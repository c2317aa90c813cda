// This boot's id, as the kernel gives it.
#include "vtutil/storage/ThisBoot.h"

#include <fstream>

namespace vt { namespace util {

std::string ThisBoot::id()
{
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string id;
    std::getline(in, id);
    return id;
}

} }
