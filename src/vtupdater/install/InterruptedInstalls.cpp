// Settles, at the start of a run, every installation an earlier run left part-way.
#include "vtupdater/install/InterruptedInstalls.h"

#include "vtupdater/PackageFolder.h"
#include "vtupdater/install/InstallRecord.h"
#include "vtupdater/install/PackageInstall.h"
#include "vtutil/FileTools.h"
#include "vtutil/FileUtils.h"
#include "vtutil/Logging.h"
#include "vtutil/PathRules.h"
#include "vtutil/storage/PathKind.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/String.h>

#include <set>
#include <vector>

namespace vt { namespace updater {

using vt::util::FileOperations;
using vt::util::FileUtils;
using vt::util::getLogger;
using vt::util::PathKind;

namespace {

/// The suffix of a record never completed by an earlier version of the program.
const char* const UNFINISHED_SUFFIX = ".new";

}

void InterruptedInstalls::settleAll(const vt::util::ProductPaths& paths, vt::util::FileOperations& files)
{
    const std::string& tempDir = paths.tempDir;
    const std::string recordSuffix = PackageFolder::RECORD_SUFFIX;
    try
    {
        if (!PathKind::isFolder(tempDir)) return;
        vt::util::PathRules::requireInside(tempDir, tempDir, paths.productDir);
        std::vector<std::string> names;
        Poco::File(tempDir).list(names);
        for (const auto& name : names)
        {
            // Nothing has moved for a record that was never completed.
            if (Poco::endsWith(name, recordSuffix + UNFINISHED_SUFFIX)) files.remove(FileUtils::join(tempDir, name));
        }
        std::set<std::string> settled;
        for (const auto& name : names)
        {
            if (!Poco::endsWith(name, recordSuffix)) continue;
            const std::string record = FileUtils::join(tempDir, name);
            // A link is no record of ours: it goes, never what it leads to.
            if (PathKind::isLink(record))
            {
                PackageFolder::removePlantedLink(record, files);
                continue;
            }
            settle(paths, files, record);
            settled.insert(name.substr(0, name.size() - recordSuffix.size()));
        }
        for (const auto& name : names)
        {
            const std::string path = FileUtils::join(tempDir, name);
            if (settled.count(name) || name == PackageFolder::AFTER_CUT_FOLDER || FileOperations::isUnfinishedFolder(name)
                || !PathKind::isFolder(path))
            {
                continue;
            }
            const PackageFolder folder(paths, name, "");
            std::vector<std::string> inside;
            Poco::File(path).list(inside);
            // A package folder that a cut left at the end of its clean-up.
            // The marks go in one flush, so a cut may have kept either.
            if (inside.empty() || PathKind::present(folder.mark(PackageFolder::MOVED_ASIDE_MARK))
                || PathKind::present(folder.mark(PackageFolder::INSTALLED_MARK)))
            {
                folder.clearFinished(files);
            }
        }
    }
    catch (const Poco::FileReadOnlyException&)
    {
        throw;
    }
    catch (const Poco::Exception& e)
    {
        if (FileOperations::isReadOnlyDrive(e)) FileOperations::rethrowAsReadOnly(e);
        poco_warning_f2(getLogger(), "Cannot settle the interrupted installation %s: %s", tempDir, e.displayText());
    }
}

void InterruptedInstalls::settle(const vt::util::ProductPaths& paths, vt::util::FileOperations& files,
                                 const std::string& recordFile)
{
    InstallRecord record;
    try
    {
        record = InstallRecord::fromText(vt::util::FileTools::readFile(recordFile));
        if (PackageFolder(paths, record.packageMd5, record.packageName).recordFile() != recordFile)
        {
            throw Poco::DataFormatException("Install record in the wrong place", recordFile);
        }
    }
    catch (const Poco::DataFormatException& e)
    {
        // Nothing of the product moves before its record is whole on the
        // drive: a record that is not whole was never relied on.
        poco_warning_f2(getLogger(), "Cannot settle the interrupted installation %s: %s", recordFile, e.displayText());
        files.removeKeepingSpaceUntilFlushed({recordFile});
        return;
    }
    try
    {
        PackageInstall(paths, files, record).settle();
    }
    catch (const Poco::Exception& e)
    {
        if (FileOperations::isReadOnlyDrive(e)) FileOperations::rethrowAsReadOnly(e);
        poco_warning_f2(getLogger(), "Cannot settle the interrupted installation %s: %s", recordFile, e.displayText());
    }
}

} }
