/*
 * Mounts a tmpfs for the lifetime of an object and can write it full; a failed mount is
 * remembered, so that the destructor does not unmount what it did not mount.
 */
#include "support/SmallDrive.h"

#include "vtutil/FileDescriptor.h"
#include "vtutil/FileUtils.h"

#include <Poco/Error.h>
#include <Poco/Exception.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <vector>

namespace vt { namespace test {

SmallDrive::SmallDrive(const std::string& folder, const std::string& size):
    folder(folder), isMounted(::mount("tmpfs", folder.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0)
{
}

SmallDrive::~SmallDrive()
{
    // Detached: a file still open on it does not keep it mounted.
    if (isMounted) ::umount2(folder.c_str(), MNT_DETACH);
}

void SmallDrive::fill() const
{
    const std::string path = vt::util::FileUtils::join(folder, "ballast");
    const vt::util::FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!file.isOpen()) throw Poco::CreateFileException(path, Poco::Error::getMessage(errno));
    const std::vector<char> block(4096, 'b');
    // Writes go on until the drive reports ENOSPC, which is the wanted end; a short write just
    // leads to the next one, and a write broken off by a signal is tried again.
    for (;;)
    {
        const ssize_t n = ::write(file.get(), block.data(), block.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == ENOSPC) return;
        if (n <= 0) throw Poco::WriteFileException(path, Poco::Error::getMessage(errno));
    }
}

} }
