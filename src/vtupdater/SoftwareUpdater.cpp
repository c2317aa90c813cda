// The order of an update run, from the check at start to the tidying after the installs.
#include "vtupdater/SoftwareUpdater.h"

#include "vtupdater/PackageFolder.h"
#include "vtupdater/ProductTidying.h"
#include "vtupdater/download/KeptDownloads.h"
#include "vtupdater/download/PackageDownload.h"
#include "vtupdater/install/InstallObstacle.h"
#include "vtupdater/install/InterruptedInstalls.h"
#include "vtupdater/install/PackageInstall.h"
#include "vtutil/FileTools.h"
#include "vtutil/FileUtils.h"
#include "vtutil/Logging.h"
#include "vtutil/storage/PathKind.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/String.h>

#include <algorithm>
#include <memory>
#include <set>

namespace vt { namespace updater {

using vt::util::FileOperations;
using vt::util::FileUtils;
using vt::util::getLogger;
using vt::util::PathKind;

SoftwareUpdater::SoftwareUpdater(const vt::util::ProductPaths& paths, const Poco::SharedPtr<UpdateSource>& source):
    paths(paths),
    source(source),
    cancelled(false),
    files(new FileOperations),
    progress(paths.productDir),
    sequence(paths.libraryDir, UpdateSequence::builtInMinimum()),
    checkDigests(FileUtils::join(paths.libraryDir, CheckFileDigests::RECORD_FILE))
{
    confineChanges();
}

SoftwareUpdater::~SoftwareUpdater() = default;

void SoftwareUpdater::confineChanges()
{
    // Folders are made only inside the product directory the run started with.
    if (!progress.product().known()) return;
    try
    {
        files->confineTo(paths.productDir);
    }
    catch (const Poco::Exception& e)
    {
        poco_warning_f1(getLogger(), "The product directory is gone: %s", e.displayText());
        progress.product().lost();
    }
}

// --- Configuration and the check ---

void SoftwareUpdater::setListener(UpdaterListener* listener)
{
    progress.setListener(listener);
}

void SoftwareUpdater::setUpdateFile(const std::string& fileName)
{
    updateFile = fileName;
}

void SoftwareUpdater::setFileOperations(const Poco::SharedPtr<FileOperations>& operations)
{
    files = operations;
    confineChanges();
}

PackageFolder SoftwareUpdater::packageFolder(const UpdateEntry& entry) const
{
    return PackageFolder(paths, entry.packageMd5, entry.packageName);
}

void SoftwareUpdater::recoverInterruptedInstall()
{
    // The same step as an install: no file of the product moves once it has
    // been started; the next run finishes or undoes what is left.
    const auto step = gate.enter();
    if (!step.owns_lock() || driveReadOnly) return;
    try
    {
        // First, before anything is written: what a pulled stick may have left
        // in space the drive counts as free must go before that space is given out.
        PackageFolder::clearHalfMadeFolders(paths, *files);
        KeptDownloads::trimAll(paths, *files);
        InterruptedInstalls::settleAll(paths, *files);
        startSettled = true;
    }
    catch (const Poco::FileReadOnlyException& e)
    {
        noteReadOnly(e);
    }
}

void SoftwareUpdater::noteReadOnly(const Poco::Exception& e)
{
    if (driveReadOnly) return;
    driveReadOnly = true;
    poco_warning_f1(getLogger(),
                    "The drive has turned read-only, so nothing more is changed on it and the game starts as it is: %s",
                    e.displayText());
    poco_warning(getLogger(), "If the drive reports errors, repair it (fsck, or the PC's disk check) before the next start");
}

void SoftwareUpdater::locateUpdates()
{
    if (located) return;
    located = true;
    source->locate();
}

Poco::SharedPtr<UpdateInfo> SoftwareUpdater::admitDescriptor(UpdateSequence::Read read)
{
    return sequence.admit(source->readUpdateInfo(updateFile), read, *files);
}

int SoftwareUpdater::checkForUpdates()
{
    locateUpdates();
    recoverInterruptedInstall();
    if (driveReadOnly) return 0;
    const Poco::SharedPtr<UpdateInfo> info = admitDescriptor(UpdateSequence::Read::Check);
    int answer = 0;
    for (const auto& entry : info->entries)
    {
        if (!needsUpdate(*entry)) continue;
        const int wanted = entry->critical ? 2 : 1;
        // A package the drive keeps out would only be refused: no dialog for it.
        if (wanted <= answer || keptOut(*entry, false)) continue;
        answer = wanted;
        if (answer == 2) break;
    }
    // A retired package's files are a change too, which only a run makes.
    if (answer == 0 && !retirements(*info).empty()) answer = 1;
    checkDigests.save(*files);
    // No run follows: this is the end of the update for this start.
    if (answer == 0) tidyTempFolder(*info);
    return answer;
}

void SoftwareUpdater::cancel()
{
    cancelled = true;
    source->cancel();
}

void SoftwareUpdater::closeProductForLaunch()
{
    gate.close();
}

bool SoftwareUpdater::needsUpdate(const UpdateEntry& entry)
{
    const std::string target = FileUtils::below(paths.productDir, entry.targetDir);
    return checkDigests.md5Of(FileUtils::below(target, entry.checkFile)) != entry.checkMd5;
}

std::optional<std::string> SoftwareUpdater::signedSha256Of(const UpdateEntry& entry) const
{
    if (!sizesBind) return std::nullopt;
    const auto found = signedSha256.find(entry.packageName);
    return found != signedSha256.end() ? found->second : std::string();
}

// --- The run ---

void SoftwareUpdater::run()
{
    locateUpdates();
    recoverInterruptedInstall();
    if (driveReadOnly)
    {
        // The dialog closes on this: the run is over.
        if (progress.listener()) progress.listener()->onFinished();
        return;
    }
    const Poco::SharedPtr<UpdateInfo> info = admitDescriptor(UpdateSequence::Read::Run);
    sizesBind = info->signedSequence.has_value();
    signedSha256 = info->signedSha256;
    signedEntryLists = info->signedEntryLists;
    unpacked.reset(new UnpackedPackages(*files, cancelled));
    const EntryList selected = selectUpdates(info->entries);
    if (!cancelled)
    {
        const EntryList downloaded = downloadUpdates(selected);
        if (!cancelled)
        {
            installUpdates(downloaded);
            retirePackages(*info);
            if (progress.listener()) progress.listener()->onFinished();
        }
    }
    tidyTempFolder(*info);
    if (!driveReadOnly) ProductTidying::hideHelperFiles(paths);
    if (!scratchAfterLaunch) clearInstalledScratch();
}

void SoftwareUpdater::leaveScratchForLaunch()
{
    scratchAfterLaunch = true;
}

void SoftwareUpdater::clearInstalledScratch()
{
    for (auto& install : installed)
    {
        if (driveReadOnly) break;
        try
        {
            install->clearScratch();
        }
        catch (const Poco::Exception& e)
        {
            // The record stays: the next start clears it.
            poco_warning_f1(getLogger(), "Error when cleaning up the update: %s", e.displayText());
            if (FileOperations::isReadOnlyDrive(e)) noteReadOnly(e);
        }
    }
    installed.clear();
}

void SoftwareUpdater::tidyTempFolder(const UpdateInfo& info)
{
    // Only after this start has cut the kept files to what is surely on the
    // drive: beyond that, their space may be another file's by now.
    if (!startSettled || driveReadOnly || info.entries.empty() || !progress.product().check()) return;
    std::set<std::string> listed;
    for (const auto& entry : info.entries) listed.insert(Poco::toLower(entry->packageMd5));
    try
    {
        PackageFolder::removeUnlisted(paths, *files, listed);
    }
    catch (const Poco::FileReadOnlyException& e)
    {
        noteReadOnly(e);
    }
}

SoftwareUpdater::EntryList SoftwareUpdater::selectUpdates(const EntryList& all)
{
    EntryList selected;
    Poco::Int64 totalBytes = 0;
    // A package listed for several target folders is fetched once.
    std::set<std::string> counted;
    for (const auto& entry : all)
    {
        if (cancelled) break;
        if (!needsUpdate(*entry)) continue;
        // One the check found kept out is not fetched: the bar's whole leaves it out.
        const auto answered = keptOutAnswers.find(entry->packageMd5 + '\n' + entry->targetDir);
        const bool refused = answered != keptOutAnswers.end() && answered->second;
        if (!refused && counted.insert(entry->packageMd5).second) totalBytes += entry->size;
        selected.push_back(entry);
    }
    checkDigests.save(*files);
    progress.start(totalBytes);
    return selected;
}

SoftwareUpdater::EntryList SoftwareUpdater::downloadUpdates(const EntryList& selected)
{
    EntryList downloaded;
    std::set<std::string> fetched;
    for (const auto& entry : selected)
    {
        if (cancelled || !progress.product().check()) break;
        try
        {
            // The same package for another target folder is installed from the file already here.
            if (fetched.count(entry->packageMd5) == 0)
            {
                const PackageFolder folder = packageFolder(*entry);
                if (keptOut(*entry, true))
                {
                    keptForRefused.insert(entry->packageMd5);
                    continue;
                }
                PackageDownload download(*entry, folder, *source, progress, *files, cancelled, signedSha256Of(*entry));
                // Held by the unpacking thread only, which asks about one entry at a time.
                const auto obstacle = std::make_shared<InstallObstacle>(paths, *entry);
                download.checkEntries([obstacle](const std::string& name) { return obstacle->forEntry(name); });
                const bool installedOnce = std::count_if(selected.begin(), selected.end(), [&](const auto& other) {
                                               return other->packageMd5 == entry->packageMd5;
                                           }) == 1;
                std::optional<UnpackResult> package;
                if (const auto parts = changedParts(*entry, folder, installedOnce)) package = download.downloadChanged(*parts);
                if (!package && !cancelled) package = download.downloadEntry();
                if (download.keptOut()) keptForRefused.insert(entry->packageMd5);
                if (!package) continue;
                unpacked->keep(entry->packageMd5, std::move(*package));
            }
            else
            {
                poco_debug_f1(getLogger(), "Already downloaded file %s", entry->packageName);
            }
            fetched.insert(entry->packageMd5);
            downloaded.push_back(entry);
        }
        catch (const Poco::Exception& e)
        {
            poco_warning_f2(getLogger(), "Error downloading update %s: %s", entry->checkFile, e.displayText());
            if (FileOperations::isReadOnlyDrive(e))
            {
                noteReadOnly(e);
                break;
            }
        }
    }
    return downloaded;
}

bool SoftwareUpdater::keptOut(const UpdateEntry& entry, bool counted)
{
    const std::string key = entry.packageMd5 + '\n' + entry.targetDir;
    const auto answered = keptOutAnswers.find(key);
    if (answered != keptOutAnswers.end()) return answered->second;
    const PackageFolder folder = packageFolder(entry);
    const bool out = refusedBeforeUnpacking(entry, folder) || refusedByServerDirectory(entry, folder, counted);
    keptOutAnswers.emplace(key, out);
    return out;
}

bool SoftwareUpdater::refusedByServerDirectory(const UpdateEntry& entry, const PackageFolder& folder, bool counted)
{
    // A part kept from an earlier run is continued, and its entries are
    // checked as they unpack; only a package fetched whole is asked about.
    try
    {
        if (Poco::File(folder.packageFile()).exists()) return false;
    }
    catch (const Poco::Exception&)
    {
        return false;
    }
    // Into a folder that is not there yet, every package goes.
    InstallObstacle obstacle(paths, entry);
    if (!obstacle.anythingMayBeInTheWay()) return false;
    const auto entries = source->readPackageDirectory(entry.packageName, entry.size, [&](Poco::UInt64 bytes) {
        // Bytes the run fetches beyond the packages': the bar's whole grows with them.
        if (counted) progress.countBeyond(static_cast<Poco::Int64>(bytes));
    });
    if (!entries) return false;
    remoteDirectories[entry.packageMd5] = *entries;
    for (const auto& archived : *entries)
    {
        const std::string problem = obstacle.forEntry(archived.name);
        if (problem.empty()) continue;
        poco_warning(getLogger(), problem);
        return true;
    }
    return false;
}

std::optional<ChangedEntries::Choice> SoftwareUpdater::changedParts(const UpdateEntry& entry,
                                                                   const PackageFolder& folder, bool installedOnce)
{
    if (!installedOnce || entry.size <= 0) return std::nullopt;
    // Without its signed SHA-256 a keyed program installs nothing of the package.
    const auto sha256 = signedSha256Of(entry);
    if (sha256 && sha256->empty()) return std::nullopt;
    try
    {
        // A part kept from an earlier run is continued whole.
        if (PathKind::present(folder.packageFile())) return std::nullopt;
    }
    catch (const Poco::Exception&)
    {
        return std::nullopt;
    }
    const std::string listFile = FileUtils::join(paths.productDir, InstalledFiles::relativePath(entry.packageName));
    auto list = PathKind::present(listFile) ? InstalledFiles::read(listFile, entry.packageName) : std::nullopt;
    if (list && list->targetDir != entry.targetDir) list.reset();
    ChangedEntries::Choice choice;
    if (!PathKind::present(listFile))
    {
        choice.wholeBecause = "the drive holds no list of the files it installed";
    }
    else if (list)
    {
        auto known = remoteDirectories.find(entry.packageMd5);
        if (known == remoteDirectories.end())
        {
            auto read = source->readPackageDirectory(entry.packageName, entry.size, [this](Poco::UInt64 bytes) {
                progress.countBeyond(static_cast<Poco::Int64>(bytes));
            });
            // Not read: the source said why.
            if (!read) return std::nullopt;
            known = remoteDirectories.emplace(entry.packageMd5, std::move(*read)).first;
        }
        std::optional<PackageEntryList> signedList;
        if (sizesBind)
        {
            // Parts are bound by the signature only through the package's signed list of entries.
            std::string why;
            signedList = signedEntryList(entry, why);
            if (!signedList && why.empty()) return std::nullopt;
            if (!signedList) choice.wholeBecause = why;
        }
        if (!choice.whole())
        {
            const std::string target = FileUtils::below(paths.productDir, entry.targetDir);
            choice = ChangedEntries::choose(known->second, list, target, entry.checkFile,
                                            static_cast<Poco::UInt64>(entry.size), signedList ? &*signedList : nullptr);
        }
    }
    else
    {
        choice.wholeBecause = "the drive's list of the files it installed is damaged or of another folder";
    }
    if (choice.whole())
    {
        poco_information_f2(getLogger(), "Fetching %s whole: %s", entry.packageName, choice.wholeBecause);
        return std::nullopt;
    }
    return choice;
}

std::optional<PackageEntryList> SoftwareUpdater::signedEntryList(const UpdateEntry& entry, std::string& why)
{
    const auto digest = signedEntryLists.find(entry.packageName);
    if (digest == signedEntryLists.end())
    {
        why = "the signed descriptor gives no list of its entries";
        return std::nullopt;
    }
    const auto text = source->readEntryList(entry.packageName, [this](Poco::UInt64 bytes) {
        progress.countBeyond(static_cast<Poco::Int64>(bytes));
    });
    // Not read: the source said why.
    if (!text) return std::nullopt;
    try
    {
        return PackageEntryList::parseSigned(*text, digest->second);
    }
    catch (const Poco::DataFormatException& e)
    {
        why = e.message();
        return std::nullopt;
    }
}

bool SoftwareUpdater::refusedBeforeUnpacking(const UpdateEntry& entry, const PackageFolder& folder) const
{
    // A package file whose directory cannot be read yet is a part still to
    // be continued: the download decides about it.
    const std::string packageFile = folder.packageFile();
    std::string problem;
    try
    {
        if (PathKind::isLink(folder.tempDir()) || PathKind::isLink(folder.path()) || !PathKind::holdsBytes(packageFile))
        {
            return false;
        }
        folder.requireInTemp(packageFile);
        problem = InstallObstacle(paths, entry).inPackageFile(packageFile);
    }
    catch (const Poco::Exception&)
    {
        return false;
    }
    // Only the package itself is refused; another file of that name is the download's to replace.
    if (problem.empty() || vt::util::FileTools::md5OfFile(packageFile) != entry.packageMd5) return false;
    poco_warning(getLogger(), problem);
    return true;
}

// --- Installation ---

void SoftwareUpdater::installUpdates(const EntryList& downloaded)
{
    if (driveReadOnly) return;
    for (auto entry = downloaded.begin(); entry != downloaded.end(); ++entry)
    {
        if (cancelled || !progress.product().check()) return;
        const std::string md5 = (*entry)->packageMd5;
        // A package refused for one target folder stays for the next start, which asks again.
        const bool packageNeededLater = keptForRefused.count(md5) > 0
                                        || std::any_of(std::next(entry), downloaded.end(),
                                                       [&](const auto& later) { return later->packageMd5 == md5; });
        try
        {
            installEntry(**entry, packageNeededLater);
        }
        catch (const Poco::Exception& e)
        {
            // A cancel is no failure: the package stays for the next run.
            if (cancelled)
            {
                poco_information_f2(getLogger(), "Installation of %s stopped: %s", (*entry)->packageName,
                                    e.displayText());
                return;
            }
            poco_warning_f2(getLogger(), "Error applying update %s: %s", (*entry)->checkFile, e.displayText());
            if (progress.listener()) progress.listener()->onError(0);
            if (FileOperations::isReadOnlyDrive(e))
            {
                noteReadOnly(e);
                return;
            }
        }
    }
}

std::vector<std::pair<InstalledFiles, std::string>> SoftwareUpdater::retirements(const UpdateInfo& info) const
{
    std::vector<std::pair<InstalledFiles, std::string>> found;
    for (const auto& name : info.retired)
    {
        // A package the descriptor still lists is not retired, whatever else it says.
        const bool listed = std::any_of(info.entries.begin(), info.entries.end(),
                                        [&name](const auto& entry) { return entry->packageName == name; });
        if (listed) continue;
        const std::string listFile = FileUtils::join(paths.productDir, InstalledFiles::relativePath(name));
        auto list = InstalledFiles::read(listFile, name);
        if (list) found.emplace_back(std::move(*list), listFile);
    }
    return found;
}

void SoftwareUpdater::retirePackages(const UpdateInfo& info)
{
    if (driveReadOnly) return;
    for (const auto& [list, listFile] : retirements(info))
    {
        if (cancelled || !progress.product().check()) return;
        poco_information_f1(getLogger(), "Removing the files of %s: the update retires it", list.packageName);
        try
        {
            auto install = std::make_unique<PackageInstall>(paths, *files, list, listFile);
            if (install->install(gate, cancelled, false)) installed.push_back(std::move(install));
        }
        catch (const Poco::Exception& e)
        {
            poco_warning_f2(getLogger(), "Error removing the files of %s: %s", list.packageName, e.displayText());
            if (FileOperations::isReadOnlyDrive(e))
            {
                noteReadOnly(e);
                return;
            }
        }
    }
}

void SoftwareUpdater::installEntry(const UpdateEntry& entry, bool packageNeededLater)
{
    const PackageFolder folder = packageFolder(entry);
    std::string obstacle;
    try
    {
        obstacle = InstallObstacle(paths, entry).inPackageFile(folder.packageFile());
    }
    catch (const Poco::Exception&)
    {
        // An archive that cannot be read is named by its unpacking below.
    }
    if (!obstacle.empty())
    {
        // Refused before anything moves: no backup, nothing to put back.
        poco_warning(getLogger(), obstacle);
        keptForRefused.insert(entry.packageMd5);
        if (!packageNeededLater)
        {
            unpacked->drop(entry.packageMd5);
            folder.removeScratch(*files);
        }
        return;
    }
    UnpackResult result = unpacked->take(folder, entry.packageMd5);
    const bool noRoom = result.noRoom;
    auto install = std::make_unique<PackageInstall>(paths, *files, entry, std::move(result));
    if (install->install(gate, cancelled, packageNeededLater))
    {
        if (!packageNeededLater) installed.push_back(std::move(install));
        ProductTidying::removeObsoleteBundleFiles(paths, entry.packageName);
        return;
    }
    // Kept, it would hold the room the drive lacks for it at every start.
    if (noRoom && !packageNeededLater)
    {
        poco_information_f1(getLogger(), "Removing %s, for which the drive has no room; the next start fetches it again",
                            folder.packageFile());
        folder.requireInTemp(folder.path());
        files->removeKeepingSpaceUntilFlushed({folder.packageFile(), folder.validatorFile(), folder.keptRecordFile()});
        folder.removeEmptyFolders(folder.path(), *files);
    }
}

} }
