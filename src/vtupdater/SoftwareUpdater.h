#pragma once

#include "vtupdater/CheckFileDigests.h"
#include "vtupdater/RunProgress.h"
#include "vtupdater/UnpackedPackages.h"
#include "vtupdater/UpdateSource.h"
#include "vtupdater/UpdaterListener.h"
#include "vtupdater/descriptor/PackageEntryList.h"
#include "vtupdater/descriptor/UpdateInfo.h"
#include "vtupdater/descriptor/UpdateSequence.h"
#include "vtupdater/download/ChangedEntries.h"
#include "vtupdater/install/InstalledFiles.h"
#include "vtupdater/install/LaunchGate.h"
#include "vtutil/storage/FileOperations.h"
#include "vtutil/ProductPaths.h"

#include <Poco/Runnable.h>
#include <Poco/SharedPtr.h>

#include <atomic>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <memory>
#include <vector>

namespace vt { namespace updater {

class PackageFolder;
class PackageInstall;

/// The update engine's run, in order: settle what an earlier run left, admit
/// the descriptor, select the packages that are out of date, download each
/// (PackageDownload), install each (PackageInstall), tidy; the listener
/// hears the progress. The descriptor and the packages come from its update
/// source; every change of the drive goes through its file operations.
class SoftwareUpdater : public Poco::Runnable
{
public:
    /// Works on the product directory of paths and on its folders, with the
    /// descriptor and the packages from source.
    SoftwareUpdater(const vt::util::ProductPaths& paths, const Poco::SharedPtr<UpdateSource>& source);
    virtual ~SoftwareUpdater();

    /// The whole update on the worker thread: select, download, install, then
    /// hide the drive's helper files, and clear the installed packages'
    /// scratch unless it is left for after the launch (leaveScratchForLaunch).
    /// Per-package failures are logged, not thrown.
    void run() override;
    /// Has the next run leave what its installed packages left in the
    /// temporary folder (their unpack folders, backups, package files and
    /// records) for clearInstalledScratch, so that the launch does not wait
    /// for the drive to give that space back. A start that finds it finishes it.
    void leaveScratchForLaunch();
    /// Removes what the run's installed packages left in the temporary
    /// folder. Not while a run is going. Logs a failure; never throws
    /// Poco::Exception.
    void clearInstalledScratch();
    /// The listener must outlive the run; null means none.
    virtual void setListener(UpdaterListener* listener);
    /// File name of the descriptor on the update server.
    void setUpdateFile(const std::string& fileName);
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
    /// Replaces the layer through which the run changes the drive. Not while
    /// a run is going.
    void setFileOperations(const Poco::SharedPtr<vt::util::FileOperations>& operations);
    /// Where the run keeps the entry's package while it works on it.
    PackageFolder packageFolder(const UpdateEntry& entry) const;

private:
    using EntryList = UpdateInfo::EntryList;

    /// Has the source locate the update files, the first time only.
    void locateUpdates();
    /// The descriptor from the source, unless it would take the drive back to an older release.
    Poco::SharedPtr<UpdateInfo> admitDescriptor(UpdateSequence::Read read);
    /// For a signed descriptor, the SHA-256 it gives the entry's package
    /// (empty when none); nothing for an unsigned one.
    std::optional<std::string> signedSha256Of(const UpdateEntry& entry) const;
    /// True when the entry's check file does not carry checkMd5.
    bool needsUpdate(const UpdateEntry& entry);
    /// The entries that need updating; the sum of their sizes is the bar's whole.
    EntryList selectUpdates(const EntryList& all);
    /// Downloads and verifies each selected entry; answers those that succeeded.
    EntryList downloadUpdates(const EntryList& selected);
    /// Installs the downloaded packages in order; a failing one is logged and
    /// reported with onError(0), and the next one is installed all the same.
    void installUpdates(const EntryList& downloaded);
    /// Installs one package, keeping its file when a later entry needs it.
    /// Throws Poco::Exception on failure.
    void installEntry(const UpdateEntry& entry, bool packageNeededLater);
    /// True when something on the drive stands where the entry's package puts
    /// its files (InstallObstacle), as its file here or, for a package to be
    /// fetched whole, its directory on the server shows: it is then refused
    /// with one warning, before anything of it is written. Asked once per
    /// start for each package and target folder; the check's answer holds
    /// for the run. The bytes of the directory count in the progress when
    /// counted.
    bool keptOut(const UpdateEntry& entry, bool counted);
    /// The entries of the package to fetch when only its changed files are
    /// (ChangedEntries), or none for the whole package: for a signed
    /// descriptor without the package's signed list of entries (or whose
    /// list does not verify), for a package that more than one selected line installs,
    /// for a part of it kept from an earlier run, without a list of its
    /// files on the drive for that target folder or without its directory
    /// from the server (one line at information saying why, when the list is there).
    std::optional<ChangedEntries::Choice> changedParts(const UpdateEntry& entry, const PackageFolder& folder,
                                                       bool installedOnce);
    /// The package's signed list of entries, fetched from the source and
    /// checked against the SHA-256 the signed descriptor gives it; none with
    /// why set, or with why empty when the source said why itself.
    std::optional<PackageEntryList> signedEntryList(const UpdateEntry& entry, std::string& why);
    /// The packages info retires and lists on no line, whose list of
    /// installed files is on the drive: each list with where it is kept.
    std::vector<std::pair<InstalledFiles, std::string>> retirements(const UpdateInfo& info) const;
    /// Removes the files of each of those packages that are still as it
    /// left them, and its list, as an installation with no new files. A
    /// failure is logged and the next package is tried.
    void retirePackages(const UpdateInfo& info);
    /// True when the entry's package file is already here whole and something
    /// on the drive stands where its files go: it is then refused, with one
    /// warning, before anything of it is unpacked.
    bool refusedBeforeUnpacking(const UpdateEntry& entry, const PackageFolder& folder) const;
    /// True when nothing of the entry's package is here and its directory,
    /// read from the server, names a path the drive keeps out (one warning).
    bool refusedByServerDirectory(const UpdateEntry& entry, const PackageFolder& folder, bool counted);
    /// What the end of a run leaves in the temporary folder: only the
    /// package folders of the digests info lists. A descriptor with no
    /// entries (the server could not be asked) changes nothing.
    void tidyTempFolder(const UpdateInfo& info);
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
    Poco::SharedPtr<vt::util::FileOperations> files;
    RunProgress progress;
    LaunchGate gate;
    /// Keeps a signed descriptor from going back to an older one.
    UpdateSequence sequence;
    /// Whether the run's descriptor was signed: its package sizes then bound the transfers.
    bool sizesBind = false;
    /// The packages' SHA-256 that the run's signed descriptor gives.
    std::map<std::string, std::string> signedSha256;
    /// The SHA-256 of the packages' lists of entries that it gives.
    std::map<std::string, std::string> signedEntryLists;
    /// Set once this start has settled what earlier runs left (recoverInterruptedInstall).
    bool startSettled = false;
    /// Set once the drive turned read-only under the run (worker thread, or the check's before it).
    bool driveReadOnly = false;
    /// The packages refused in this run for something in their way: their
    /// files stay for the next start, also when installed elsewhere.
    std::set<std::string> keptForRefused;
    /// The directories read from the server in this start, by package digest.
    std::map<std::string, std::vector<RemoteDirectory::Entry>> remoteDirectories;
    /// keptOut's answers in this start, by package digest and target folder.
    std::map<std::string, bool> keptOutAnswers;
    /// Made with the file operations a run is given.
    std::unique_ptr<UnpackedPackages> unpacked;
    /// Whether the run leaves its installed packages' scratch for clearInstalledScratch.
    bool scratchAfterLaunch = false;
    /// The installations whose new files are in and whose scratch is still to go.
    std::vector<std::unique_ptr<PackageInstall>> installed;
    /// The check files' digests, kept across starts.
    CheckFileDigests checkDigests;
};

} }
