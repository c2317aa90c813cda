#pragma once

#include "vtupdater/InstallRecord.h"
#include "vtupdater/PackageArchive.h"
#include "vtupdater/PackageInstall.h"
#include "vtupdater/StreamedPackage.h"
#include "vtupdater/UnpackedPackage.h"
#include "vtupdater/UpdateInfo.h"
#include "vtupdater/UpdaterListener.h"
#include "vtutil/DownloaderCallback.h"
#include "vtutil/FileOperations.h"
#include "vtutil/ProductPaths.h"

#include <Poco/Clock.h>
#include <Poco/Runnable.h>
#include <Poco/SharedPtr.h>
#include <Poco/Types.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace vt { namespace updater {

/// The update engine: decides which packages of the product are out of date,
/// downloads them into the temporary folder, verifies them and installs them
/// with a backup that is put back when the installation fails. Where the
/// descriptor and the packages come from is left to a subclass.
class SoftwareUpdater : public Poco::Runnable, public vt::util::DownloaderCallback
{
public:
    using EntryList = std::vector<Poco::SharedPtr<UpdateEntry>>;

    /// Works on the product directory of paths and on its folders.
    explicit SoftwareUpdater(const vt::util::ProductPaths& paths);
    virtual ~SoftwareUpdater();

    /// The whole update on the worker thread: select, download, install, then
    /// hide the drive's helper files. Per-package failures are logged, not thrown.
    void run() override;
    /// The listener must outlive the run; null means none.
    virtual void setListener(UpdaterListener* listener);
    /// File name of the descriptor on the update server.
    virtual void setUpdateFile(const std::string& fileName);
    /// 0 when nothing needs updating, 1 when something does and none of it is
    /// critical, 2 when a critical package needs updating. Fetches the
    /// descriptor; changes nothing on the drive apart from settling an
    /// installation that an earlier run left unfinished.
    virtual int checkForUpdates();
    /// Asks the run to stop at its next check point. Any thread, any number of times.
    virtual void cancel();
    /// Waits until no package's files are being moved into the product or
    /// restored, and lets none start afterwards: the product is about to run.
    /// A package that reaches its move later fails as any other does. Any thread.
    void closeProductForLaunch();

    /// Finishes or undoes an installation that an earlier run left part-way
    /// (the process died or the drive was pulled), so that every package is
    /// wholly old or wholly new. The check and the run call it first. Never
    /// throws Poco::Exception.
    void recoverInterruptedInstall();
    /// Replaces the layer through which the installation changes the drive
    /// (tests use it to stop at any single change). Not while a run is going.
    void setFileOperations(const Poco::SharedPtr<vt::util::FileOperations>& operations);

    /// A new descriptor, owned by the caller, read from the update source. Never
    /// null; a failed fetch gives an empty descriptor rather than an exception.
    virtual UpdateInfo* readUpdateInfo(const std::string& fileName) = 0;
    /// Writes the named package into the file at localPath (created or truncated),
    /// passing every chunk to progress() and stopping early after cancel().
    /// Writing through packageOutput(localPath) lets the engine digest and
    /// unpack the bytes as they arrive; a file written otherwise is read back.
    /// Reports nothing: the engine judges the file. May throw Poco::Exception.
    virtual void downloadPackage(const std::string& packageName, const std::string& localPath) = 0;

    /// Adds a received chunk to the run's byte count and tells the listener the percentage.
    void progress(int count) override;

    /// Appends the entries of all that need updating to selected and sums their sizes.
    virtual void selectUpdates(const EntryList& all, EntryList& selected);
    /// Downloads and verifies each selected entry; appends those that succeeded to downloaded.
    virtual void downloadUpdates(const EntryList& selected, EntryList& downloaded);
    /// Installs the downloaded packages in order; a failing one is logged and
    /// reported with onError(0), and the next one is installed all the same.
    virtual void installUpdates(const EntryList& downloaded);

protected:
    bool isCancelled() const;
    /// For downloadPackage: the stream to write the package for localPath
    /// into. The bytes go to that file (created or truncated) in large
    /// blocks while the engine computes their digest and unpacks them; valid
    /// until downloadPackage returns. Throws Poco::IllegalStateException when
    /// no download of localPath is in progress, Poco::Exception when the file
    /// cannot be created.
    std::ostream& packageOutput(const std::string& localPath);
    /// For downloadPackage, once the server has told the package's length and
    /// before any of its bytes are read: a package that cannot fit on the
    /// drive (with what the drive keeps free) is refused, with one warning
    /// giving the figures, and throws Poco::IOException; the transport then
    /// reads nothing of it. Throws Poco::IllegalStateException when no
    /// download of localPath is in progress.
    void packageLength(const std::string& localPath, Poco::UInt64 bytes);

    /// True when the entry's check file does not carry checkMd5.
    bool needsUpdate(const UpdateEntry& entry) const;
    /// <temporary folder>/<packageMd5>/<packageName>.
    std::string packagePath(const UpdateEntry& entry) const;
    /// <product directory>/<targetDir>.
    std::string targetDirectory(const UpdateEntry& entry) const;
    /// True when a right copy of the package is already in its folder; a wrong
    /// one is deleted. Reading it to check also unpacks it.
    bool isDownloaded(const UpdateEntry& entry);
    /// Fetches the package unless already there; true when the file has the right digest.
    bool downloadEntry(const UpdateEntry& entry);
    /// Removes a link found in place of the temporary folder, the package's
    /// folder or the package file (the link alone), with a warning. Throws
    /// Poco::Exception when it cannot be removed.
    void removePlantedLinks(const UpdateEntry& entry);

    /// Unpacks, verifies, backs up and moves one package into place, restoring
    /// the backup when the move fails. A package that a later entry installs
    /// into another folder keeps its file. Throws Poco::Exception on failure.
    void installEntry(const UpdateEntry& entry, bool packageNeededLater);
    /// True when the archive passed its structure check, unpacked into
    /// unpackFolder and every file matched its companion digest (what went
    /// wrong is logged). Never throws Poco::Exception.
    bool unpack(const std::string& packageFile, const std::string& unpackFolder);
    /// Copies every product file the package replaces into
    /// <backupFolder>/<targetDir>/. Always true; throws Poco::Exception on failure.
    bool createBackup(const std::string& packageFile, const std::string& targetDir, const std::string& backupFolder);
    /// Puts the replaced files back from the backup and removes the ones the
    /// package added; false when some could not be put back.
    bool restoreBackup(const InstallRecord& record);
    /// Removes files that older versions of a desktop bundle held. Never fails.
    void removeObsoleteBundleFiles(const std::string& bundleName);
    /// Marks the drive's helper files and folders hidden. Never fails.
    void hideHelperFiles();

private:
    PackageInstall installer();
    /// A fresh, empty unpack folder for the package and the pass that fills
    /// it. Throws Poco::Exception.
    std::unique_ptr<StreamedPackage> startUnpacking(const UpdateEntry& entry);
    /// Reads the package file in one pass for its digest, unpacking it on the way.
    /// Its MD5; empty when unreadable or cancelled.
    std::string readPackage(const UpdateEntry& entry, StreamedPackage& package);
    /// Judges and keeps what was unpacked, for installEntry.
    void keepUnpacked(const UpdateEntry& entry, StreamedPackage& package);
    /// Removes the package's unpack folder, logging a failure.
    void removeUnpackFolder(const UpdateEntry& entry);
    /// What was unpacked for the entry during the download phase, or else
    /// the outcome of unpacking its package file now.
    UnpackedPackage takeUnpacked(const UpdateEntry& entry);
    /// Unpacks the package file into the unpack folder in one pass.
    UnpackedPackage unpackFile(const std::string& packageFile, const std::string& unpackFolder,
                               const std::string& targetFolder);
    /// Copies every product file among files into <backupFolder>/<targetDir>/.
    /// Throws Poco::Exception.
    void backUp(const std::string& packageFile, const std::deque<InstallRecord::File>& files,
                const std::string& targetDir, const std::string& backupFolder);
    /// The record of the installation about to start, taking over the
    /// unpacked files; creates the package's folders in the target
    /// directory. Throws Poco::Exception.
    InstallRecord prepareInstall(const UpdateEntry& entry, UnpackedPackage& package);
    /// Removes what a failed installation left in the package folder, keeping the package file.
    void removeScratch(const UpdateEntry& entry);
    /// Removes the package folder when a failed download left it empty.
    void removeIfEmpty(const std::string& folder);
    /// False, logged once, when the product directory is no longer the one the
    /// engine started with (the drive was pulled or unmounted).
    bool productDirectoryPresent();
    /// Lets the file operations make folders only inside the product
    /// directory the run started with.
    void confineChanges();

    /// The product directory and its folders.
    const vt::util::ProductPaths paths;
    std::string updateFile;
    std::atomic<bool> cancelled;
    Poco::Int64 totalBytes;
    Poco::Int64 bytesDownloaded;
    UpdaterListener* listener;
    /// Held for each move-or-restore step; closeProductForLaunch waits for it.
    std::mutex productMutex;
    bool productClosed = false;
    Poco::SharedPtr<vt::util::FileOperations> files;
    /// What each package downloaded in this run unpacked to, by package digest.
    std::map<std::string, UnpackedPackage> unpacked;
    /// The download in progress, which packageOutput writes into.
    std::string receivingPath;
    StreamedPackage* receiving = nullptr;
    /// The download in progress was refused for the drive's space.
    bool refusedForSpace = false;
    /// The product directory's identity when the engine was made.
    Poco::UInt64 productDevice;
    Poco::UInt64 productInode;
    bool productLost;
    /// When a transfer last looked for the product directory (worker thread only).
    Poco::Clock driveCheck;
};

} }
