// Starts the kernel writing a file's new bytes while more arrive.
#include "vtutil/storage/WriteBack.h"

#include <fcntl.h>

namespace vt { namespace util {

namespace {

const off_t STEP = 8 * 1024 * 1024;
const off_t SMALL_FILE = 64 * 1024;

}

void WriteBack::wrote(std::size_t count)
{
    written += static_cast<off_t>(count);
    if (written - started >= STEP) start();
}

void WriteBack::finish()
{
    if (written >= SMALL_FILE && written > started) start();
}

void WriteBack::start()
{
    // SYNC_FILE_RANGE_WRITE alone queues the pages and returns.
    ::sync_file_range(fd, started, written - started, SYNC_FILE_RANGE_WRITE);
    started = written;
}

} }
