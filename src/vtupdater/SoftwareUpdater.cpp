#include "vtupdater/SoftwareUpdater.h"

#include "vtupdater/PackageArchive.h"
#include "vtutil/Constants.h"
#include "vtutil/FileCopy.h"
#include "vtutil/FileUtils.h"
#include "vtutil/Logging.h"
#include "vtutil/PathRules.h"

#include <Poco/Exception.h>
#include <Poco/File.h>

#include <algorithm>
#include <climits>

namespace vt { namespace updater {

using vt::util::FileUtils;
using vt::util::getLogger;

namespace {

const char* const UNPACK_FOLDER = "unpack";
const char* const BACKUP_FOLDER = "backup";

/// Desktop bundles whose older versions held files that a new version no longer has.
const struct
{
    const char* packageName;
    const char* bundleName;
} BUNDLES[] = {{"Vantorel.app.zip", "Vantorel"}, {"Orchidmill.app.zip", "Orchidmill"}};

const char* const OBSOLETE_BUNDLE_FILES[] = {
    ".app/Contents/Resources/Java/vtbootstrap.jar",
    ".app/Contents/Resources/Java/bootstrap.jar",
    ".app/Contents/MacOS/JavaAppLauncher",
    ".app/Contents/MacOS/JavaApplicationStub",
};

const char* const HIDDEN_SCRIPTS[] = {"Vantorel_linux.bat", "Orchidmill_linux.bat"};

/// folder, then relative as path components; an empty relative path is the folder itself.
std::string below(const std::string& folder, const std::string& relative)
{
    return relative.empty() ? folder : FileUtils::join(folder, relative);
}

std::string packageFolder(const UpdateEntry& entry)
{
    return FileUtils::join(FileUtils::getTempDirectory(), entry.packageMd5);
}

bool endsWith(const std::string& text, const std::string& suffix)
{
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

/// Guards every step that deletes or overwrites: the path must lie in folder.
void requireInside(const std::string& path, const std::string& folder)
{
    if (!vt::util::PathRules::isInsideFolder(path, folder))
    {
        throw Poco::IllegalStateException("Refusing to touch a path outside " + folder, path);
    }
}

}

SoftwareUpdater::SoftwareUpdater(const std::string& productDir):
    productDir(productDir),
    cancelled(false),
    totalBytes(0),
    bytesDownloaded(0),
    listener(nullptr)
{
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

int SoftwareUpdater::checkForUpdates()
{
    const Poco::SharedPtr<UpdateInfo> info(readUpdateInfo(updateFile));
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
    return FileUtils::md5OfFile(below(targetDirectory(entry), entry.checkFile)) != entry.checkMd5;
}

std::string SoftwareUpdater::packagePath(const UpdateEntry& entry) const
{
    return FileUtils::join(packageFolder(entry), entry.packageName);
}

std::string SoftwareUpdater::targetDirectory(const UpdateEntry& entry) const
{
    return below(productDir, entry.targetDir);
}

// --- The run ---

void SoftwareUpdater::run()
{
    const Poco::SharedPtr<UpdateInfo> info(readUpdateInfo(updateFile));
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
    hideHelperFiles();
}

void SoftwareUpdater::selectUpdates(const EntryList& all, EntryList& selected)
{
    totalBytes = 0;
    if (isCancelled()) return;
    for (const auto& entry : all)
    {
        if (needsUpdate(*entry))
        {
            totalBytes += entry->size;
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
    for (const auto& entry : selected)
    {
        try
        {
            if (downloadEntry(*entry)) downloaded.push_back(entry);
        }
        catch (const Poco::Exception& e)
        {
            poco_warning_f2(getLogger(), "Error downloading update %s: %s", entry->checkFile, e.displayText());
        }
        if (isCancelled()) return;
    }
}

bool SoftwareUpdater::isDownloaded(const UpdateEntry& entry)
{
    const std::string path = packagePath(entry);
    if (!Poco::File(path).exists()) return false;
    if (FileUtils::md5OfFile(path) == entry.packageMd5)
    {
        poco_debug_f1(getLogger(), "Already downloaded file %s", entry.packageName);
        return true;
    }
    poco_debug(getLogger(), "Error: Incorrect md5 for already downloaded file");
    FileUtils::deleteIfExists(path);
    return false;
}

bool SoftwareUpdater::downloadEntry(const UpdateEntry& entry)
{
    if (isDownloaded(entry)) return true;

    const std::string path = packagePath(entry);
    Poco::File(packageFolder(entry)).createDirectories();
    poco_information_f1(getLogger(), "Downloading %s ", entry.packageName);
    downloadPackage(entry.packageName, path);
    // A partial file stays; the next run's isDownloaded judges it.
    if (isCancelled()) return false;

    Poco::File file(path);
    if (!file.exists())
    {
        poco_warning_f1(getLogger(), "File not downloaded %s ", path);
        return false;
    }
    const std::string md5 = FileUtils::md5OfFile(path);
    if (md5 == entry.packageMd5) return true;

    poco_warning_f1(getLogger(), "Error: Incorrect md5 for downloaded file %s", path);
    poco_debug_f2(getLogger(), "Expected = %s, calculated = %s", entry.packageMd5, md5);
    file.remove(false);
    return false;
}

void SoftwareUpdater::progress(int count)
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
    if (isCancelled()) return;
    for (const auto& entry : downloaded)
    {
        try
        {
            installEntry(*entry);
        }
        catch (const Poco::Exception& e)
        {
            poco_warning_f2(getLogger(), "Error applying update %s: %s", entry->checkFile, e.displayText());
            if (listener) listener->onError(0);
        }
        if (isCancelled()) return;
    }
}

void SoftwareUpdater::installEntry(const UpdateEntry& entry)
{
    const std::string packageFile = packagePath(entry);
    const std::string folder = packageFolder(entry);
    const std::string unpackFolder = FileUtils::join(folder, UNPACK_FOLDER);
    if (!unpack(packageFile, unpackFolder)) return;

    const std::string backupFolder = FileUtils::join(folder, BACKUP_FOLDER);
    createBackup(packageFile, entry.targetDir, backupFolder);

    const std::string target = targetDirectory(entry);
    requireInside(target, productDir);
    const std::lock_guard<std::mutex> step(productMutex);
    if (productClosed) throw Poco::IllegalStateException("Not installing into a product that has been started");
    if (FileUtils::moveFiles(unpackFolder, target))
    {
        requireInside(folder, FileUtils::getTempDirectory());
        FileUtils::deleteIfExists(folder);
        for (const auto& bundle : BUNDLES)
        {
            if (entry.packageName == bundle.packageName) removeObsoleteBundleFiles(bundle.bundleName);
        }
    }
    else
    {
        restoreBackup(backupFolder);
    }
}

bool SoftwareUpdater::unpack(const std::string& packageFile, const std::string& unpackFolder)
{
    try
    {
        requireInside(unpackFolder, FileUtils::getTempDirectory());
        FileUtils::deleteIfExists(unpackFolder);
        Poco::File(unpackFolder).createDirectories();

        // The table of entries is read first so that nothing of an unsafe archive is written.
        const Poco::Zip::ZipArchive archive = PackageArchive::readEntries(packageFile);
        const std::string unsafe = PackageArchive::findUnsafeEntry(archive);
        if (!unsafe.empty()) throw Poco::DataFormatException("Archive entry leaves its folder", unsafe);
        const std::string link = PackageArchive::findLinkEntry(packageFile);
        if (!link.empty()) throw Poco::DataFormatException("Archive entry is a symbolic link", link);
        PackageArchive::extract(packageFile, unpackFolder);
        if (!FileUtils::verifyUnpackedFiles(unpackFolder, archive))
        {
            poco_warning(getLogger(), "MD5 error when unpacking the update");
            return false;
        }
        return true;
    }
    catch (const Poco::Exception& e)
    {
        poco_warning_f1(getLogger(), "Error when unpacking the update: %s", e.displayText());
        return false;
    }
}

bool SoftwareUpdater::createBackup(const std::string& packageFile, const std::string& targetDir,
                                   const std::string& backupFolder)
{
    poco_debug_f2(getLogger(), "Creating backup for %s in %s", packageFile, backupFolder);
    requireInside(backupFolder, FileUtils::getTempDirectory());
    FileUtils::deleteIfExists(backupFolder);
    Poco::File(backupFolder).createDirectories();
    const std::string backupTarget = below(backupFolder, targetDir);
    requireInside(backupTarget, backupFolder);
    Poco::File(backupTarget).createDirectories();

    const std::string target = below(productDir, targetDir);
    requireInside(target, productDir);
    const Poco::Zip::ZipArchive archive = PackageArchive::readEntries(packageFile);
    for (auto it = archive.headerBegin(); it != archive.headerEnd(); ++it)
    {
        const std::string& name = it->first;
        if (endsWith(name, MD5_SUFFIX)) continue;
        if (!vt::util::PathRules::isContainedRelativePath(name))
        {
            throw Poco::DataFormatException("Archive entry leaves its folder", name);
        }
        Poco::File source(FileUtils::join(target, name));
        if (!source.exists() || source.isDirectory()) continue;

        const std::string destination = FileUtils::join(backupTarget, name);
        poco_debug_f2(getLogger(), "Copying %s to %s", source.path(), destination);
        Poco::File(Poco::Path(destination).parent()).createDirectories();
        vt::util::FileCopy::copyFile(source.path(), destination);
    }
    return true;
}

bool SoftwareUpdater::restoreBackup(const std::string& backupFolder)
{
    poco_debug_f1(getLogger(), "Restoring backup %s", backupFolder);
    requireInside(backupFolder, FileUtils::getTempDirectory());
    return FileUtils::moveFiles(backupFolder, productDir);
}

void SoftwareUpdater::removeObsoleteBundleFiles(const std::string& bundleName)
{
    for (const char* suffix : OBSOLETE_BUNDLE_FILES)
    {
        try
        {
            Poco::File file(FileUtils::join(productDir, bundleName + suffix));
            if (file.exists()) file.remove(false);
        }
        catch (const Poco::Exception&)
        {
            // A file that cannot be removed stays; the bundle works without its removal.
        }
    }
}

void SoftwareUpdater::hideHelperFiles()
{
    for (const char* script : HIDDEN_SCRIPTS)
    {
        FileUtils::makeHidden(FileUtils::join(productDir, script));
    }
    FileUtils::makeHidden(FileUtils::getTempDirectory());
    FileUtils::makeHidden(FileUtils::getLibraryDirectory());
}

} }
