// The install record reader on any bytes, as a damaged drive may hold them:
// it refuses with Poco::DataFormatException, or gives a record that reads
// back the same once written and whose every path stays in its folder.

#include "vtupdater/install/InstallRecord.h"
#include "vtupdater/PackageFolder.h"
#include "vtupdater/install/PackageInstall.h"
#include "vtutil/storage/FileOperations.h"
#include "vtutil/PathRules.h"
#include "vtutil/ProductPaths.h"

#include <Poco/Exception.h>

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

namespace {

using vt::updater::InstallRecord;
using vt::util::PathRules;

void check(bool promise)
{
    if (!promise) __builtin_trap();
}

// Compares the two lists position by position, so the same files in another order count as
// different. A field added to the record's files must be added here too, or its loss in writing
// goes unnoticed.
bool sameFiles(const InstallRecord& a, const InstallRecord& b)
{
    // Makes b.files[i] valid for each i in the loop.
    if (a.files.size() != b.files.size()) return false;
    for (std::size_t i = 0; i < a.files.size(); ++i)
    {
        if (a.files[i].name != b.files[i].name || a.files[i].md5 != b.files[i].md5
            || a.files[i].replaces != b.files[i].replaces || a.files[i].size != b.files[i].size
            || a.files[i].crc32 != b.files[i].crc32 || a.files[i].removes != b.files[i].removes
            || a.files[i].listOfFiles != b.files[i].listOfFiles)
        {
            return false;
        }
    }
    return true;
}

}

// Only a DataFormatException from the first reading counts as a refusal. An exception of another
// type leaves the function uncaught and ends the run as a finding.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    InstallRecord record;
    try
    {
        record = InstallRecord::fromText(std::string(reinterpret_cast<const char*>(data), size));
    }
    catch (const Poco::DataFormatException&)
    {
        return 0;
    }

    std::ostringstream written;
    record.write(written);
    // Read outside the try: a record that was accepted once must be accepted again after writing,
    // so a refusal here is a failure.
    const InstallRecord again = InstallRecord::fromText(written.str());
    check(again.packageName == record.packageName && again.packageMd5 == record.packageMd5
          && again.targetDir == record.targetDir && sameFiles(again, record));

    // Only the paths are computed: nothing on the drive is touched.
    const vt::util::ProductPaths paths("/drive/");
    vt::util::FileOperations files;
    const vt::updater::PackageInstall install(paths, files, record);
    const vt::updater::PackageFolder folder(paths, record.packageMd5, record.packageName);
    check(PathRules::isInsideFolder(folder.recordFile(), paths.tempDir));
    const std::string unpackFolder = folder.unpackFolder();
    const std::string backupFolder = folder.backupFolder();
    // The inequality is tested apart, so that the temporary folder itself is not accepted as an
    // unpack folder.
    check(PathRules::isInsideFolder(unpackFolder, paths.tempDir) && unpackFolder != paths.tempDir);
    for (const auto& file : record.files)
    {
        // One name leads to three places: its target in the product, its unpacked copy and its
        // backup. Each path is held to its own folder.
        check(PathRules::isInsideFolder(install.targetFile(file.name), paths.productDir));
        check(PathRules::isInsideFolder(folder.unpackedFile(file.name), unpackFolder));
        check(PathRules::isInsideFolder(folder.backupFile(record.targetDir, file.name), backupFolder));
    }
    return 0;
}
