// One package's download: reuse, resume or fetch whole, unpacking on the way.
#include "vtupdater/download/PackageDownload.h"

#include "vtupdater/download/IncomingPackage.h"
#include "vtupdater/download/KeptPackage.h"
#include "vtupdater/download/PartialPackage.h"
#include "vtutil/Logging.h"

#include <Poco/Exception.h>
#include <Poco/File.h>

#include <string>

namespace vt { namespace updater {

using vt::util::getLogger;

PackageDownload::PackageDownload(const UpdateEntry& entry, const PackageFolder& folder, UpdateSource& source,
                                 RunProgress& progress, vt::util::FileOperations& files,
                                 const std::atomic<bool>& cancelled, const std::optional<std::string>& signedSha256):
    entry(entry),
    folder(folder),
    source(source),
    progress(progress),
    files(files),
    cancelled(cancelled),
    signedSha256(signedSha256),
    sizesBind(signedSha256.has_value())
{
}

void PackageDownload::checkEntries(const ZipStreamUnpacker::EntryCheck& check)
{
    entryCheck = check;
}

bool PackageDownload::keptOut() const
{
    return refusedForEntry;
}

bool PackageDownload::sha256Holds(const std::string& sha256) const
{
    if (!signedSha256 || sha256 == *signedSha256) return true;
    poco_warning_f2(getLogger(), "Error: Incorrect SHA-256 for downloaded file %s: the signed descriptor gives %s",
                    folder.packageFile(), *signedSha256);
    poco_debug_f1(getLogger(), "Calculated SHA-256 = %s", sha256);
    return false;
}

bool PackageDownload::isDownloaded()
{
    const std::string path = folder.packageFile();
    folder.requireInTemp(path);
    if (!Poco::File(path).exists()) return false;
    if (!Poco::File(path).isFile())
    {
        poco_debug(getLogger(), "Error: Incorrect md5 for already downloaded file");
        files.deleteIfExists(path);
        return false;
    }
    // One pass: the bytes already here go through the digest and the
    // unpacking, and a transfer of the rest continues the same pass.
    startUnpacking();
    try
    {
        pass->resume(cancelled);
    }
    catch (const Poco::Exception& e)
    {
        // A file that cannot be continued (read-only, say) is fetched again.
        poco_warning_f1(getLogger(), "Cannot continue the kept package: %s", e.displayText());
        dropPass();
        files.deleteIfExists(path);
        return false;
    }
    // A cancel while reading judges nothing: the file stays for the next run.
    if (cancelled)
    {
        dropPass();
        return false;
    }
    if (pass->receivedDigest() != entry.packageMd5)
    {
        poco_debug(getLogger(), "Error: Incorrect md5 for already downloaded file");
        return false;
    }
    poco_debug_f1(getLogger(), "Already downloaded file %s", entry.packageName);
    if (pass->endReceiving() == entry.packageMd5)
    {
        if (sha256Holds(pass->receivedSha256())) return true;
        // The right MD5 and another SHA-256: a twin made to collide; never
        // installed, nor fetched again this run (the server gave it).
        dropPass();
        folder.removePackageFile(files);
        twinRefused = true;
        return false;
    }
    dropPass();
    return false;
}

void PackageDownload::startUnpacking()
{
    const std::string unpackFolder = folder.unpackFolder();
    folder.requireInTemp(unpackFolder);
    files.deleteIfExists(unpackFolder);
    files.makeFolders(unpackFolder);
    pass = std::make_unique<OnePassReader>(folder.packageFile(), unpackFolder, files);
    if (entryCheck) pass->checkEntries(entryCheck);
    if (signedSha256) pass->alsoSha256();
    const KeptPackage kept(folder.packageFile(), folder.keptRecordFile());
    pass->tellFlushes([kept](Poco::UInt64 length) { kept.flushed(length); });
}

void PackageDownload::startUnpackingParts()
{
    const std::string unpackFolder = folder.unpackFolder();
    folder.requireInTemp(unpackFolder);
    folder.requireInTemp(folder.partsFile());
    files.deleteIfExists(unpackFolder);
    files.makeFolders(unpackFolder);
    pass = std::make_unique<OnePassReader>(folder.partsFile(), unpackFolder, files);
    if (entryCheck) pass->checkEntries(entryCheck);
}

void PackageDownload::dropParts(Poco::Int64 counted, Poco::Int64 notFetched)
{
    dropPass();
    files.deleteIfExists(folder.partsFile());
    folder.removeIfEmpty(files);
    progress.count(-counted);
    progress.changeWhole(notFetched);
}

std::optional<UnpackResult> PackageDownload::downloadChanged(const ChangedEntries::Choice& choice)
{
    std::unique_ptr<PartialPackage> made;
    try
    {
        made = std::make_unique<PartialPackage>(choice.entries);
    }
    catch (const Poco::DataFormatException& e)
    {
        poco_information_f2(getLogger(), "Fetching %s whole: %s", entry.packageName, e.displayText());
        return std::nullopt;
    }
    const PartialPackage& parts = *made;
    folder.removePlantedLinks(files);
    folder.requireInTemp(folder.path());
    files.makeFolders(folder.path());
    poco_information_f2(getLogger(), "Downloading the changed files of %s (%s bytes)", entry.packageName,
                        std::to_string(parts.entryBytes()));
    // The bar's whole is what is fetched.
    const Poco::Int64 notFetched = entry.size - static_cast<Poco::Int64>(parts.entryBytes());
    progress.changeWhole(-notFetched);
    Poco::Int64 counted = 0;
    std::string md5;
    bool fetched = false;
    try
    {
        startUnpackingParts();
        if (choice.boundSha256) pass->alsoEntrySha256();
        std::ostream& out = pass->receive();
        fetched = source.fetchPackageRanges(entry.packageName, parts.ranges(), static_cast<Poco::UInt64>(entry.size),
                                            out, [this, &counted](Poco::UInt64 bytes) {
                                                counted += static_cast<Poco::Int64>(bytes);
                                                progress.count(static_cast<Poco::Int64>(bytes));
                                            });
        if (fetched) parts.writeDirectory(out);
        md5 = pass->endReceiving();
    }
    catch (const Poco::Exception&)
    {
        dropParts(counted, notFetched);
        throw;
    }
    if (!fetched || md5.empty() || cancelled)
    {
        // The source said why; the bytes that came are of no use.
        dropParts(counted, notFetched);
        return std::nullopt;
    }
    UnpackResult result = pass->keptOut().empty() ? pass->verifyUnpackedFiles(cancelled) : UnpackResult();
    if (!result.verified)
    {
        const std::string why = !pass->keptOut().empty() ? "an entry the drive keeps out"
                                : result.problems.empty() ? "it did not verify"
                                                          : result.problems.front();
        poco_information_f2(getLogger(), "The changed files of %s are not what its directory says, so it is fetched whole: %s",
                            entry.packageName, why);
        dropParts(counted, notFetched);
        return std::nullopt;
    }
    const std::string unbound = notAsSigned(choice, result);
    if (!unbound.empty())
    {
        // Nothing of it is installed: the whole package, bound by its own SHA-256, comes instead.
        poco_information_f2(getLogger(), "Fetching %s whole: %s", entry.packageName, unbound);
        dropParts(counted, notFetched);
        return std::nullopt;
    }
    result.partsMd5 = md5;
    result.unchanged = choice.unchanged;
    return result;
}

std::string PackageDownload::notAsSigned(const ChangedEntries::Choice& choice, const UnpackResult& result)
{
    if (!choice.boundSha256) return "";
    for (const auto& [name, sha256] : *choice.boundSha256)
    {
        const auto found = result.entrySha256.find(name);
        if (found == result.entrySha256.end() || found->second != sha256)
        {
            return "the SHA-256 of its entry " + name + " is not the one its signed list gives";
        }
    }
    return "";
}

void PackageDownload::dropPass()
{
    pass.reset();
    folder.removeUnpackFolder(files);
}

std::optional<UnpackResult> PackageDownload::keepUnpacked()
{
    return pass->verifyUnpackedFiles(cancelled);
}

PackageDownload::Transfer PackageDownload::fetch()
{
    Transfer transfer;
    try
    {
        // What must fit on the drive is the length the source gives
        // (expectLength); a signed size also bounds what may arrive.
        if (pass)
        {
            // The bar goes on from what the earlier run brought.
            progress.count(static_cast<Poco::Int64>(pass->kept()));
        }
        else
        {
            startUnpacking();
        }
        IncomingPackage incoming(*pass, progress, folder.validatorFile(), [this](Poco::UInt64 dropped) {
            progress.count(-static_cast<Poco::Int64>(dropped));
        });
        if (sizesBind) incoming.bindToSignedSize(entry.size);
        source.downloadPackage(entry.packageName, incoming);
        transfer.refused = incoming.refused();
        transfer.complete = incoming.complete();
        if (pass->receiving())
        {
            transfer.md5 = pass->endReceiving();
            transfer.sha256 = pass->receivedSha256();
        }
        // Known once the unpacking has caught up, when receiving has ended.
        transfer.keptOut = pass->keptOut();
    }
    catch (const Poco::Exception&)
    {
        dropPass();
        folder.removeIfEmpty(files);
        throw;
    }
    return transfer;
}

std::optional<UnpackResult> PackageDownload::downloadEntry()
{
    if (signedSha256 && signedSha256->empty())
    {
        poco_warning_f1(getLogger(), "Not installing %s: the signed descriptor gives no SHA-256 for it",
                        entry.packageName);
        return std::nullopt;
    }
    folder.removePlantedLinks(files);
    if (isDownloaded()) return keepUnpacked();
    if (cancelled || twinRefused) return std::nullopt;

    const std::string path = folder.packageFile();
    folder.requireInTemp(folder.path());
    files.makeFolders(folder.path());
    // Bytes kept from a run that a pulled stick stopped may not all have
    // reached it: when the whole proves wrong, it is fetched once more whole.
    const bool resumed = pass != nullptr;
    poco_information_f1(getLogger(), "Downloading %s ", entry.packageName);
    const Transfer transfer = fetch();
    if (transfer.refused)
    {
        dropPass();
        folder.removePackageFile(files);
        return std::nullopt;
    }
    // A partial file stays; the next run continues it.
    if (cancelled)
    {
        dropPass();
        return std::nullopt;
    }
    Poco::File file(path);
    if (!file.exists())
    {
        poco_warning_f1(getLogger(), "File not downloaded %s ", path);
        dropPass();
        folder.removeIfEmpty(files);
        return std::nullopt;
    }
    if (transfer.md5 == entry.packageMd5)
    {
        const bool sha256Right = sha256Holds(transfer.sha256);
        if (sha256Right && !transfer.keptOut.empty())
        {
            // The package file stays: the next start refuses it from there, without a transfer.
            poco_warning(getLogger(), transfer.keptOut);
            refusedForEntry = true;
            dropPass();
            return std::nullopt;
        }
        if (sha256Right) return keepUnpacked();
        dropPass();
        folder.removePackageFile(files);
        return std::nullopt;
    }
    if (!transfer.complete)
    {
        poco_warning_f2(getLogger(), "Download of %s cut short at %s bytes; the next start continues it",
                        entry.packageName, std::to_string(file.getSize()));
        dropPass();
        return std::nullopt;
    }

    poco_warning_f1(getLogger(), "Error: Incorrect md5 for downloaded file %s", path);
    poco_debug_f2(getLogger(), "Expected = %s, calculated = %s", entry.packageMd5, transfer.md5);
    dropPass();
    folder.removePackageFile(files);
    if (resumed && !cancelled)
    {
        poco_warning_f1(getLogger(), "The kept part of %s was not what the server sent; fetching it whole",
                        entry.packageName);
        return downloadEntry();
    }
    return std::nullopt;
}

} }
