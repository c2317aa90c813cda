/*
 * Plays the update server from a local folder: readUpdateInfo parses the descriptor, and
 * downloadPackage streams a package into the engine's IncomingPackage. Cancelling sets a flag that
 * the copy loop checks before each chunk and that is not cleared again.
 */
#include "support/FolderSource.h"

#include "vtutil/FileUtils.h"

#include <Poco/File.h>
#include <Poco/FileStream.h>

namespace vt { namespace test {

using vt::util::FileUtils;

FolderSource::FolderSource(const std::string& serverFolder): server(serverFolder)
{
}

void FolderSource::locate()
{
}

vt::updater::UpdateInfo* FolderSource::readUpdateInfo(const std::string& fileName)
{
    const std::string path = FileUtils::join(server, fileName);
    // A missing descriptor reads as an empty UpdateInfo, not as an error.
    if (!Poco::File(path).exists()) return new vt::updater::UpdateInfo;
    Poco::FileInputStream in(path, std::ios::binary);
    return vt::updater::UpdateInfo::read(in);
}

void FolderSource::downloadPackage(const std::string& packageName, vt::updater::IncomingPackage& incoming)
{
    ++transfers[packageName];
    // The hook runs before the package is looked up, so it can still replace or remove the file,
    // or cancel the transfer.
    if (beforeFetch) beforeFetch(packageName);
    const std::string source = FileUtils::join(server, packageName);
    if (!Poco::File(source).exists()) return;
    Poco::FileInputStream in(source, std::ios::binary);
    std::ostream& out = incoming.output();
    incoming.expectLength(Poco::File(source).getSize());
    char buffer[4096];
    // A package of 5000 bytes passes as 4096 and 904, and the short read ends the loop. One of
    // exactly 4096 needs a second read, which brings 0 bytes and breaks.
    while (!cancelled && in && out)
    {
        in.read(buffer, sizeof(buffer));
        const auto n = in.gcount();
        out.write(buffer, n);
        incoming.progress().progress(static_cast<int>(n));
        if (n < 1) break;
    }
    // The reply counts as ended just when the full length arrived without a cancel or a write
    // error.
    if (!cancelled && out && incoming.lengthReached()) incoming.replyEnded();
}

void FolderSource::cancel()
{
    cancelled = true;
}

} }
