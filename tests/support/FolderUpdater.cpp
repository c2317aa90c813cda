/*
 * Serves the update engine from a local folder in place of a network. Both overrides look up the
 * requested name there and take a missing file as a normal case: an empty UpdateInfo for the
 * descriptor, no local file for a package.
 */
#include "support/FolderUpdater.h"

#include "vtutil/Constants.h"
#include "vtutil/FileUtils.h"

#include <Poco/File.h>
#include <Poco/FileStream.h>

namespace vt { namespace test {

using vt::util::FileUtils;

FolderUpdater::FolderUpdater(const vt::util::ProductPaths& paths, const std::string& serverFolder):
    SoftwareUpdater(paths),
    server(serverFolder)
{
    setUpdateFile(vt::UPDATE_FILE_NAME);
}

vt::updater::UpdateInfo* FolderUpdater::readUpdateInfo(const std::string& fileName)
{
    const std::string path = FileUtils::join(server, fileName);
    if (!Poco::File(path).exists()) return new vt::updater::UpdateInfo;
    Poco::FileInputStream in(path, std::ios::binary);
    return vt::updater::UpdateInfo::read(in);
}

void FolderUpdater::downloadPackage(const std::string& packageName, const std::string& localPath)
{
    // Counted before the file is looked for, so requests for missing packages count too.
    ++transfers[packageName];
    const std::string source = FileUtils::join(server, packageName);
    if (!Poco::File(source).exists()) return;
    Poco::FileInputStream in(source, std::ios::binary);
    Poco::FileOutputStream out(localPath, std::ios::binary | std::ios::trunc);
    char buffer[4096];
    while (!isCancelled() && in && out)
    {
        // A short read fails the stream, but gcount() still tells what came: 5000 bytes arrive as
        // 4096 and 904, then the loop ends.
        in.read(buffer, sizeof(buffer));
        const auto n = in.gcount();
        out.write(buffer, n);
        progress(static_cast<int>(n));
        if (n < 1) break;
    }
}

} }
