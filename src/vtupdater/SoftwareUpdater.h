#pragma once

#include "vtupdater/install/InstallRecord.h"
#include "vtupdater/install/PackageInstall.h"
#include "vtupdater/ProductPresence.h"
#include "vtupdater/unpack/OnePassReader.h"
#include "vtupdater/unpack/UnpackResult.h"
#include "vtupdater/descriptor/UpdateInfo.h"
#include "vtupdater/descriptor/UpdateSequence.h"
#include "vtupdater/UpdateSource.h"
#include "vtupdater/UpdaterListener.h"
#include "vtutil/transport/DownloaderCallback.h"
#include "vtutil/storage/FileOperations.h"
#include "vtutil/ProductPaths.h"

#include <Poco/Clock.h>
#include <Poco/Runnable.h>
#include <Poco/SharedPtr.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vt { namespace updater {

/// The update engine: decides which packages of the product are out of date,
/// downloads them into the temporary folder, verifies them and installs them
/// with a backup that is put back when the installation fails. The
/// descriptor and the packages come from its update source; every package's
/// bytes reach the drive through the engine's IncomingPackage.
class SoftwareUpdater : public Poco::Runnable, public vt::util::DownloaderCallback
{
public:
    using EntryList = std::vector<Poco::SharedPtr<UpdateEntry>>;

    /// Works on the product directory of paths and on its folders, with the
    /// descriptor and the packages from source.
    SoftwareUpdater(const vt::util::ProductPaths& paths, const Poco::SharedPtr<UpdateSource>& source);
    virtual ~SoftwareUpdater();

    /// The whole update on the worker thread: select, download, install, then
    /// hide the drive's helper files. Per-package failures are logged, not thrown.
    void run() override;
    /// The listener must outlive the run; null means none.
    virtual void setListener(UpdaterListener* listener);
    /// File name of the descriptor on the update server.
    virtual void setUpdateFile(const std::string& fileName);
    /// 0 when nothing needs updating, 1 when something does and none of it is
    /// critical, 2 when a critical package needs updating. Has the source
    /// locate the update files (once per engine), then fetches the
    /// descriptor; changes nothing on the drive apart from settling an
    /// installation that an earlier run left unfinished.
    virtual int checkForUpdates();
    /// Asks the run to stop at its next check point and ends the source's
    /// request in progress. Any thread, any number of times.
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

    /// Adds a received chunk to the run's byte count and tells the listener
    /// the percentage. Throws Poco::FileNotFoundException, ending the
    /// transfer, once the product directory is gone (looked at once a second).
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
    /// True when the entry's check file does not carry checkMd5.
    bool needsUpdate(const UpdateEntry& entry) const;
    /// <temporary folder>/<packageMd5>/<packageName>.
    std::string packagePath(const UpdateEntry& entry) const;
    /// <product directory>/<targetDir>.
    std::string targetDirectory(const UpdateEntry& entry) const;
    /// True when a right copy of the package is already in its folder.
    /// Reading it to check also unpacks it. A part of the package (its
    /// digest is not the package's) is left in kept, ready to be continued;
    /// anything else in its place is deleted.
    bool isDownloaded(const UpdateEntry& entry, std::unique_ptr<OnePassReader>& kept);
    /// Fetches the package, or the rest of it, unless already there; true
    /// when the file has the right digest. A transfer cut short leaves its
    /// bytes for the next run.
    bool downloadEntry(const UpdateEntry& entry);
    /// <package file>.validator: what identifies the reply that wrote a
    /// package file's first bytes, so that only the same file is continued.
    std::string validatorPath(const UpdateEntry& entry) const;
    /// Removes a link found in place of the temporary folder, the package's
    /// folder, the package file or its validator (the link alone), with a warning. Throws
    /// Poco::Exception when it cannot be removed.
    void removePlantedLinks(const UpdateEntry& entry);

    /// Unpacks, verifies, backs up and moves one package into place, restoring
    /// the backup when the move fails. A package that a later entry installs
    /// into another folder keeps its file. Throws Poco::Exception on failure.
    void installEntry(const UpdateEntry& entry, bool packageNeededLater);
    /// Moves every product file the record says the package replaces into
    /// <backupFolder>/<targetDir>/, by renaming: the install record and the
    /// backup's folders must already be on the drive. Stops at the next file
    /// after a cancel. Throws Poco::Exception; the files moved before stay moved.
    void createBackup(const std::string& packageFile, const InstallRecord& record, const std::string& backupFolder);
    /// Puts the replaced files back from the backup and removes the ones the
    /// package added; false when some could not be put back.
    bool restoreBackup(const InstallRecord& record);

private:
    /// Has the source locate the update files, the first time only.
    void locateUpdates();
    PackageInstall installer();
    /// A fresh, empty unpack folder for the package and the pass that fills
    /// it. Throws Poco::Exception.
    std::unique_ptr<OnePassReader> startUnpacking(const UpdateEntry& entry);
    /// Judges and keeps what was unpacked, for installEntry.
    void keepUnpacked(const UpdateEntry& entry, OnePassReader& package);
    /// Removes the package's unpack folder, logging a failure.
    void removeUnpackFolder(const UpdateEntry& entry);
    /// What was unpacked for the entry during the download phase, or else
    /// the outcome of unpacking its package file now.
    UnpackResult takeUnpacked(const UpdateEntry& entry);
    /// Unpacks the package file into the unpack folder in one pass, checking
    /// the archive and every file against its companion digest.
    UnpackResult unpack(const std::string& packageFile, const std::string& unpackFolder);
    /// The record of the installation about to start, taking over the
    /// unpacked files and noting which of them replace a product file.
    /// Changes nothing on the drive.
    InstallRecord prepareInstall(const UpdateEntry& entry, UnpackResult& package);
    /// Creates the target directory, the package's folders and the folders
    /// of its files. Throws Poco::Exception.
    void makeTargetFolders(const UpdateEntry& entry, const std::vector<std::string>& folders,
                           const InstallRecord& record);
    /// Removes what a failed installation left in the package folder, keeping the package file.
    void removeScratch(const UpdateEntry& entry);
    /// Removes the package folder when a failed download left it empty.
    void removeIfEmpty(const std::string& folder);
    /// Removes the package file and its validator, then the folder when empty.
    void removePackageFile(const UpdateEntry& entry);
    /// Adds bytes (fewer when negative) to the run's count and tells the listener the percentage.
    void countBytes(Poco::Int64 count);
    /// Lets the file operations make folders only inside the product
    /// directory the run started with.
    void confineChanges();
    /// Logs, once, that the drive turned read-only; the run then changes nothing more.
    void noteReadOnly(const Poco::Exception& e);

    /// The product directory and its folders.
    const vt::util::ProductPaths paths;
    Poco::SharedPtr<UpdateSource> source;
    bool located = false;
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
    std::map<std::string, UnpackResult> unpacked;
    /// Whether the product directory is still the one the engine started with.
    ProductPresence product;
    /// When a transfer last looked for the product directory (worker thread only).
    Poco::Clock driveCheck;
    /// Keeps a signed descriptor from going back to an older one.
    UpdateSequence sequence;
    /// Whether the run's descriptor was signed: its package sizes then bound the transfers.
    bool sizesBind = false;
    /// Set once the drive turned read-only under the run (worker thread, or the check's before it).
    bool driveReadOnly = false;
};

} }
