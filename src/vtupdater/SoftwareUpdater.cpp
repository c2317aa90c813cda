#include "vtupdater/SoftwareUpdater.h"

#include "vtupdater/ProductTidying.h"
#include "vtutil/Constants.h"
#include "vtutil/FileTools.h"
#include "vtutil/FileUtils.h"
#include "vtutil/Logging.h"
#include "vtutil/PathRules.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Path.h>
#include <Poco/String.h>

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <set>

namespace vt { namespace updater {

using vt::util::FileTools;
using vt::util::FileUtils;
using vt::util::getLogger;
using vt::util::PathRules;

namespace {

/// How often a transfer looks whether the product directory is still there.
const Poco::Clock::ClockDiff DRIVE_CHECK_INTERVAL_US = 1000000;

/// folder, then relative as path components; an empty relative path is the folder itself.
std::string below(const std::string& folder, const std::string& relative)
{
    return relative.empty() ? folder : FileUtils::join(folder, relative);
}

/// True when a file, or a link to one, stands at path: what a package's file replaces.
bool standsAsFile(const std::string& path)
{
    struct stat status = {};
    return ::stat(path.c_str(), &status) == 0 && !S_ISDIR(status.st_mode);
}

std::string packageFolder(const std::string& tempDir, const UpdateEntry& entry)
{
    return FileUtils::join(tempDir, entry.packageMd5);
}

}

SoftwareUpdater::SoftwareUpdater(const vt::util::ProductPaths& paths, const Poco::SharedPtr<UpdateSource>& source):
    paths(paths),
    source(source),
    cancelled(false),
    totalBytes(0),
    bytesDownloaded(0),
    listener(nullptr),
    files(new vt::util::FileOperations),
    product(paths.productDir),
    sequence(paths.libraryDir, UpdateSequence::builtInMinimum())
{
    confineChanges();
}

void SoftwareUpdater::confineChanges()
{
    // Folders are made only inside the product directory the run started with.
    if (!product.known()) return;
    try
    {
        files->confineTo(paths.productDir);
    }
    catch (const Poco::Exception& e)
    {
        poco_warning_f1(getLogger(), "The product directory is gone: %s", e.displayText());
        product.lost();
    }
}

SoftwareUpdater::~SoftwareUpdater() = default;

// --- Configuration and the check ---

void SoftwareUpdater::setListener(UpdaterListener* listener)
{
    this->listener = listener;
}

void SoftwareUpdater::setUpdateFile(const std::string& fileName)
{
    updateFile = fileName;
}

void SoftwareUpdater::recoverInterruptedInstall()
{
    // The same step as an install: no file of the product moves once it has
    // been started; the next run finishes or undoes what is left.
    const std::lock_guard<std::mutex> step(productMutex);
    if (productClosed || driveReadOnly) return;
    try
    {
        installer().settleInterrupted();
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

void SoftwareUpdater::setFileOperations(const Poco::SharedPtr<vt::util::FileOperations>& operations)
{
    files = operations;
    confineChanges();
}

PackageInstall SoftwareUpdater::installer()
{
    return PackageInstall(paths, *files);
}

void SoftwareUpdater::locateUpdates()
{
    if (located) return;
    located = true;
    source->locate();
}

int SoftwareUpdater::checkForUpdates()
{
    locateUpdates();
    recoverInterruptedInstall();
    if (driveReadOnly) return 0;
    const Poco::SharedPtr<UpdateInfo> info =
        sequence.admit(source->readUpdateInfo(updateFile), UpdateSequence::Read::Check, *files);
    int answer = 0;
    for (const auto& entry : info->entries)
    {
        if (!needsUpdate(*entry)) continue;
        if (entry->critical) return 2;
        answer = 1;
    }
    return answer;
}

void SoftwareUpdater::cancel()
{
    cancelled = true;
    source->cancel();
}

void SoftwareUpdater::closeProductForLaunch()
{
    const std::lock_guard<std::mutex> step(productMutex);
    productClosed = true;
}

bool SoftwareUpdater::isCancelled() const
{
    return cancelled;
}

bool SoftwareUpdater::needsUpdate(const UpdateEntry& entry) const
{
    return FileTools::md5OfFile(below(targetDirectory(entry), entry.checkFile)) != entry.checkMd5;
}

std::string SoftwareUpdater::packagePath(const UpdateEntry& entry) const
{
    return FileUtils::join(packageFolder(paths.tempDir, entry), entry.packageName);
}

std::string SoftwareUpdater::targetDirectory(const UpdateEntry& entry) const
{
    return below(paths.productDir, entry.targetDir);
}

// --- The run ---

void SoftwareUpdater::run()
{
    locateUpdates();
    recoverInterruptedInstall();
    if (driveReadOnly)
    {
        // The dialog closes on this: the run is over.
        if (listener) listener->onFinished();
        return;
    }
    const Poco::SharedPtr<UpdateInfo> info =
        sequence.admit(source->readUpdateInfo(updateFile), UpdateSequence::Read::Run, *files);
    sizesBind = info->signedSequence.has_value();
    const EntryList all(info->entries);
    EntryList selected;
    selectUpdates(all, selected);
    if (!isCancelled())
    {
        EntryList downloaded;
        downloadUpdates(selected, downloaded);
        if (!isCancelled())
        {
            installUpdates(downloaded);
            if (listener) listener->onFinished();
        }
    }
    if (!driveReadOnly) ProductTidying::hideHelperFiles(paths);
}

void SoftwareUpdater::selectUpdates(const EntryList& all, EntryList& selected)
{
    totalBytes = 0;
    if (isCancelled()) return;
    // A package listed for several target folders is fetched once.
    std::set<std::string> counted;
    for (const auto& entry : all)
    {
        if (needsUpdate(*entry))
        {
            if (counted.insert(entry->packageMd5).second) totalBytes += entry->size;
            selected.push_back(entry);
        }
        if (isCancelled()) return;
    }
}

// --- Download ---

void SoftwareUpdater::downloadUpdates(const EntryList& selected, EntryList& downloaded)
{
    bytesDownloaded = 0;
    if (isCancelled()) return;
    std::set<std::string> fetched;
    for (const auto& entry : selected)
    {
        if (!product.check()) return;
        try
        {
            // The same package for another target folder is installed from the file already here.
            if (fetched.count(entry->packageMd5) != 0 || downloadEntry(*entry))
            {
                fetched.insert(entry->packageMd5);
                downloaded.push_back(entry);
            }
        }
        catch (const Poco::Exception& e)
        {
            poco_warning_f2(getLogger(), "Error downloading update %s: %s", entry->checkFile, e.displayText());
            if (vt::util::FileOperations::isReadOnlyDrive(e))
            {
                noteReadOnly(e);
                return;
            }
        }
        if (isCancelled()) return;
    }
}

bool SoftwareUpdater::isDownloaded(const UpdateEntry& entry, std::unique_ptr<OnePassReader>& kept)
{
    const std::string path = packagePath(entry);
    installer().requireInside(path, paths.tempDir);
    if (!Poco::File(path).exists()) return false;
    if (Poco::File(path).isFile())
    {
        // One pass: the bytes already here go through the digest and the
        // unpacking, and a transfer of the rest continues the same pass.
        std::unique_ptr<OnePassReader> package = startUnpacking(entry);
        try
        {
            package->resume(cancelled);
        }
        catch (const Poco::Exception& e)
        {
            // A file that cannot be continued (read-only, say) is fetched again.
            poco_warning_f1(getLogger(), "Cannot continue the kept package: %s", e.displayText());
            package.reset();
            removeUnpackFolder(entry);
            files->deleteIfExists(path);
            return false;
        }
        // A cancel while reading judges nothing: the file stays for the next run.
        if (isCancelled())
        {
            package.reset();
            removeUnpackFolder(entry);
            return false;
        }
        if (package->receivedDigest() == entry.packageMd5)
        {
            poco_debug_f1(getLogger(), "Already downloaded file %s", entry.packageName);
            if (package->endReceiving() == entry.packageMd5)
            {
                keepUnpacked(entry, *package);
                return true;
            }
            package.reset();
            removeUnpackFolder(entry);
            return false;
        }
        poco_debug(getLogger(), "Error: Incorrect md5 for already downloaded file");
        kept = std::move(package);
        return false;
    }
    poco_debug(getLogger(), "Error: Incorrect md5 for already downloaded file");
    files->deleteIfExists(path);
    return false;
}

std::unique_ptr<OnePassReader> SoftwareUpdater::startUnpacking(const UpdateEntry& entry)
{
    const std::string unpackFolder = installer().unpackFolder(entry.packageMd5);
    installer().requireInside(unpackFolder, paths.tempDir);
    files->deleteIfExists(unpackFolder);
    files->makeFolders(unpackFolder);
    return std::make_unique<OnePassReader>(packagePath(entry), unpackFolder, *files);
}

void SoftwareUpdater::keepUnpacked(const UpdateEntry& entry, OnePassReader& package)
{
    unpacked[entry.packageMd5] = package.verifyUnpackedFiles(cancelled);
}

void SoftwareUpdater::removeUnpackFolder(const UpdateEntry& entry)
{
    try
    {
        const std::string unpackFolder = installer().unpackFolder(entry.packageMd5);
        installer().requireInside(unpackFolder, paths.tempDir);
        files->deleteIfExists(unpackFolder);
    }
    catch (const Poco::Exception& e)
    {
        poco_warning_f1(getLogger(), "Error when cleaning up the update: %s", e.displayText());
    }
}

void SoftwareUpdater::removePlantedLinks(const UpdateEntry& entry)
{
    // .tmp is the program's own scratch space: a link on the way to a package
    // is removed, never what it leads to, and the next steps make real ones.
    for (const std::string& path :
         {paths.tempDir, packageFolder(paths.tempDir, entry), packagePath(entry), validatorPath(entry)})
    {
        struct stat status = {};
        if (::lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) continue;
        poco_warning_f1(getLogger(), "Removing a link in the temporary folder: %s", path);
        files->remove(path);
    }
}

std::string SoftwareUpdater::validatorPath(const UpdateEntry& entry) const
{
    return packagePath(entry) + ".validator";
}

bool SoftwareUpdater::downloadEntry(const UpdateEntry& entry)
{
    removePlantedLinks(entry);
    std::unique_ptr<OnePassReader> package;
    if (isDownloaded(entry, package)) return true;
    if (isCancelled()) return false;

    const std::string path = packagePath(entry);
    const std::string folder = packageFolder(paths.tempDir, entry);
    installer().requireInside(folder, paths.tempDir);
    files->makeFolders(folder);
    // Bytes kept from a run that a pulled stick stopped may not all have
    // reached it: when the whole proves wrong, it is fetched once more whole.
    const bool resumed = package != nullptr;
    poco_information_f1(getLogger(), "Downloading %s ", entry.packageName);
    std::string md5;
    bool refused = false;
    bool complete = true;
    try
    {
        // What must fit on the drive is the length the source gives
        // (expectLength); a signed size also bounds what may arrive.
        if (package)
        {
            // The bar goes on from what the earlier run brought.
            countBytes(static_cast<Poco::Int64>(package->kept()));
        }
        else
        {
            package = startUnpacking(entry);
        }
        IncomingPackage incoming(*package, *this, validatorPath(entry), [this](Poco::UInt64 dropped) {
            countBytes(-static_cast<Poco::Int64>(dropped));
        });
        if (sizesBind) incoming.bindToSignedSize(entry.size);
        source->downloadPackage(entry.packageName, incoming);
        refused = incoming.refused();
        complete = incoming.complete();
        if (package->receiving()) md5 = package->endReceiving();
    }
    catch (const Poco::Exception&)
    {
        package.reset();
        removeUnpackFolder(entry);
        removeIfEmpty(folder);
        throw;
    }
    if (refused)
    {
        package.reset();
        removeUnpackFolder(entry);
        removePackageFile(entry);
        return false;
    }
    // A partial file stays; the next run continues it.
    if (isCancelled())
    {
        package.reset();
        removeUnpackFolder(entry);
        return false;
    }

    Poco::File file(path);
    if (!file.exists())
    {
        poco_warning_f1(getLogger(), "File not downloaded %s ", path);
        package.reset();
        removeUnpackFolder(entry);
        removeIfEmpty(folder);
        return false;
    }
    if (md5 == entry.packageMd5)
    {
        keepUnpacked(entry, *package);
        return true;
    }
    if (!complete)
    {
        poco_warning_f2(getLogger(), "Download of %s cut short at %s bytes; the next start continues it",
                        entry.packageName, std::to_string(file.getSize()));
        package.reset();
        removeUnpackFolder(entry);
        return false;
    }

    poco_warning_f1(getLogger(), "Error: Incorrect md5 for downloaded file %s", path);
    poco_debug_f2(getLogger(), "Expected = %s, calculated = %s", entry.packageMd5, md5);
    package.reset();
    removeUnpackFolder(entry);
    removePackageFile(entry);
    if (resumed && !isCancelled())
    {
        poco_warning_f1(getLogger(), "The kept part of %s was not what the server sent; fetching it whole",
                        entry.packageName);
        return downloadEntry(entry);
    }
    return false;
}

void SoftwareUpdater::removePackageFile(const UpdateEntry& entry)
{
    for (const std::string& path : {packagePath(entry), validatorPath(entry)})
    {
        if (Poco::File(path).exists()) files->remove(path);
    }
    removeIfEmpty(packageFolder(paths.tempDir, entry));
}

void SoftwareUpdater::removeIfEmpty(const std::string& folder)
{
    try
    {
        std::vector<std::string> names;
        Poco::File(folder).list(names);
        if (names.empty()) files->remove(folder);
    }
    catch (const Poco::Exception&)
    {
        // A folder that cannot be listed or removed is left; it holds nothing.
    }
}

void SoftwareUpdater::progress(int count)
{
    // A drive pulled out mid-transfer is not written to for long: the
    // transfer ends within a second of the product directory going.
    if (driveCheck.isElapsed(DRIVE_CHECK_INTERVAL_US))
    {
        driveCheck.update();
        if (!product.check())
        {
            throw Poco::FileNotFoundException("The product directory is gone", paths.productDir);
        }
    }
    countBytes(count);
}

void SoftwareUpdater::countBytes(Poco::Int64 count)
{
    bytesDownloaded += count;
    int percent = 0;
    if (totalBytes != 0)
    {
        // Clamped so that a badly understated size cannot overflow the conversion.
        const double exact = static_cast<double>(bytesDownloaded) / static_cast<double>(totalBytes) * 100.0;
        percent = static_cast<int>(std::max(static_cast<double>(INT_MIN), std::min(exact, static_cast<double>(INT_MAX))));
    }
    poco_trace_f3(getLogger(), "bytesDownloaded = %Ld; %d%% of %Ld", bytesDownloaded, percent, totalBytes);
    if (listener) listener->onProgress(percent);
}

// --- Installation ---

void SoftwareUpdater::installUpdates(const EntryList& downloaded)
{
    if (isCancelled() || driveReadOnly) return;
    for (auto entry = downloaded.begin(); entry != downloaded.end(); ++entry)
    {
        if (!product.check()) return;
        const std::string md5 = (*entry)->packageMd5;
        const bool packageNeededLater = std::any_of(std::next(entry), downloaded.end(),
                                                    [&](const auto& later) { return later->packageMd5 == md5; });
        try
        {
            installEntry(**entry, packageNeededLater);
        }
        catch (const Poco::Exception& e)
        {
            // A cancel is no failure: the package stays for the next run.
            if (isCancelled())
            {
                poco_information_f2(getLogger(), "Installation of %s stopped: %s", (*entry)->packageName,
                                    e.displayText());
                return;
            }
            poco_warning_f2(getLogger(), "Error applying update %s: %s", (*entry)->checkFile, e.displayText());
            if (listener) listener->onError(0);
            if (vt::util::FileOperations::isReadOnlyDrive(e))
            {
                noteReadOnly(e);
                return;
            }
        }
        if (isCancelled()) return;
    }
}

void SoftwareUpdater::installEntry(const UpdateEntry& entry, bool packageNeededLater)
{
    const PackageInstall install = installer();
    const std::string packageFile = packagePath(entry);
    UnpackResult package = takeUnpacked(entry);
    for (const auto& problem : package.problems) poco_warning(getLogger(), problem);
    if (!package.verified)
    {
        removeScratch(entry);
        return;
    }

    InstallRecord record;
    // Held for the whole move-or-restore step, so that closeProductForLaunch
    // never lets the product start while its files are being replaced.
    std::unique_lock<std::mutex> step(productMutex, std::defer_lock);
    try
    {
        record = prepareInstall(entry, package);
        // Outside the step: flushing a whole drive can take long, and nothing
        // of the product changes during it.
        install.flushUnpacked();
        step.lock();
        if (productClosed) throw Poco::IllegalStateException("Not installing into a product that has been started");
        // Every folder a move goes into exists on the drive before the first
        // move: on a FAT stick a move into a folder made in the same flush
        // may reach the drive before the folder does.
        makeTargetFolders(entry, package.folders, record);
        install.makeBackupFolders(record);
        install.begin(record);
    }
    catch (const Poco::Exception&)
    {
        removeScratch(entry);
        throw;
    }

    // From here on the record lets the next run finish what this one leaves.
    try
    {
        createBackup(packageFile, record, install.backupFolder(entry.packageMd5));
        install.endMoveAside(record);
    }
    catch (const Poco::Exception& e)
    {
        if (vt::util::FileOperations::isReadOnlyDrive(e)) throw;
        // Nothing new has moved in yet: the files moved aside go back, and
        // the package stays for the next run. What cannot go back is left to
        // the next start, by the record.
        if (install.rollBack(record))
        {
            // The product is whole again: a launch waiting after a cancel need
            // not wait for the unpack folder to be cleared.
            step.unlock();
            install.end(record, false);
            removeScratch(entry);
        }
        throw;
    }

    if (install.moveFiles(record))
    {
        // A package still to be installed into another folder keeps its file;
        // only this installation's scratch goes.
        install.end(record, !packageNeededLater);
        if (packageNeededLater) removeScratch(entry);
        ProductTidying::removeObsoleteBundleFiles(paths, entry.packageName);
    }
    else if (restoreBackup(record))
    {
        install.end(record, false);
    }
}

void SoftwareUpdater::removeScratch(const UpdateEntry& entry)
{
    const PackageInstall install = installer();
    try
    {
        const std::string temp = paths.tempDir;
        for (const std::string& path : {install.recordPath(entry.packageMd5), install.unpackFolder(entry.packageMd5),
                                        install.backupFolder(entry.packageMd5)})
        {
            install.requireInside(path, temp);
            files->deleteIfExists(path);
        }
    }
    catch (const Poco::Exception& e)
    {
        poco_warning_f1(getLogger(), "Error when cleaning up the update: %s", e.displayText());
    }
}

UnpackResult SoftwareUpdater::takeUnpacked(const UpdateEntry& entry)
{
    const auto found = unpacked.find(entry.packageMd5);
    if (found == unpacked.end())
    {
        return unpack(packagePath(entry), installer().unpackFolder(entry.packageMd5));
    }
    UnpackResult package = std::move(found->second);
    unpacked.erase(found);
    return package;
}

UnpackResult SoftwareUpdater::unpack(const std::string& packageFile, const std::string& unpackFolder)
{
    try
    {
        installer().requireInside(unpackFolder, paths.tempDir);
        files->deleteIfExists(unpackFolder);
        files->makeFolders(unpackFolder);
        OnePassReader package(packageFile, unpackFolder, *files);
        if (package.readPackageFile(cancelled).empty()) throw Poco::ReadFileException("Cannot read the package", packageFile);
        return package.verifyUnpackedFiles(cancelled);
    }
    catch (const Poco::Exception& e)
    {
        UnpackResult failed;
        failed.problems.push_back("Error when unpacking the update: " + e.displayText());
        return failed;
    }
}

void SoftwareUpdater::createBackup(const std::string& packageFile, const InstallRecord& record,
                                   const std::string& backupFolder)
{
    poco_debug_f2(getLogger(), "Creating backup for %s in %s", packageFile, backupFolder);
    const PackageInstall install = installer();
    install.requireInside(backupFolder, paths.tempDir);
    for (const auto& file : record.files)
    {
        // After a cancel, or once the product is about to start, the backup
        // stops at the next file and what it moved goes back.
        if (isCancelled()) throw Poco::IllegalStateException("The backup stopped: the update was cancelled");
        if (!file.replaces) continue;
        const std::string source = install.targetFile(record, file.name);
        const std::string destination = install.backupFile(record, file.name);
        // The line keeps its words though the file is moved, not copied: it
        // is the line the log has always had for this step.
        poco_debug_f2(getLogger(), "Copying %s to %s", source, destination);
        install.moveFile(source, destination);
    }
}

InstallRecord SoftwareUpdater::prepareInstall(const UpdateEntry& entry, UnpackResult& package)
{
    InstallRecord record;
    record.packageName = entry.packageName;
    record.packageMd5 = entry.packageMd5;
    record.targetDir = entry.targetDir;
    record.files = std::move(package.files);
    const std::string target = targetDirectory(entry);
    // What the backup moves aside: a file in the product's place, unless it is
    // reached through a link that leads out of the product (it stays where it
    // is; moving the new file in refuses that folder later).
    std::string lastFolder;
    bool folderInside = false;
    for (auto& file : record.files)
    {
        const std::string source = FileUtils::join(target, file.name);
        const std::string folder = Poco::Path(source).parent().toString();
        if (folder != lastFolder)
        {
            folderInside = !Poco::File(folder).exists() || PathRules::resolvesInsideFolder(folder, paths.productDir);
            lastFolder = folder;
        }
        file.replaces = folderInside && standsAsFile(source);
    }
    // The check file moves last: until it does, the package still counts as out of date.
    std::sort(record.files.begin(), record.files.end(), [&entry](const InstallRecord::File& a, const InstallRecord::File& b) {
        const bool aLast = a.name == entry.checkFile;
        const bool bLast = b.name == entry.checkFile;
        return aLast != bLast ? bLast : a.name < b.name;
    });
    return record;
}

void SoftwareUpdater::makeTargetFolders(const UpdateEntry& entry, const std::vector<std::string>& folders,
                                        const InstallRecord& record)
{
    const PackageInstall install = installer();
    const std::string target = targetDirectory(entry);
    install.requireInside(target, paths.productDir);
    files->makeFoldersOfTheirOwn(target);
    std::string lastFolder;
    const auto makeFolder = [&](const std::string& folder) {
        if (folder == lastFolder) return;
        install.requireInside(folder, paths.productDir);
        files->makeFoldersOfTheirOwn(folder);
        lastFolder = folder;
    };
    for (const auto& folder : folders) makeFolder(FileUtils::join(target, folder));
    for (const auto& file : record.files) makeFolder(Poco::Path(FileUtils::join(target, file.name)).parent().toString());
}

bool SoftwareUpdater::restoreBackup(const InstallRecord& record)
{
    poco_debug_f1(getLogger(), "Restoring backup %s", installer().backupFolder(record.packageMd5));
    return installer().rollBack(record);
}

} }
