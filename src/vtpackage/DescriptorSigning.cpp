// Signs a release's update descriptor, raising its sequence line.
#include "vtpackage/DescriptorSigning.h"

#include "vtpackage/PackageEntryDigests.h"
#include "vtupdater/descriptor/PackageEntryList.h"
#include "vtupdater/descriptor/PackageSha256.h"
#include "vtupdater/descriptor/UpdateInfo.h"
#include "vtupdater/descriptor/UpdateSequence.h"
#include "vtutil/FileUtils.h"
#include "vtutil/storage/PathKind.h"

#include <Poco/DigestStream.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/FileStream.h>
#include <Poco/SHA2Engine.h>
#include <Poco/StreamCopier.h>

#include <algorithm>
#include <memory>
#include <sstream>

namespace vt { namespace package {

using vt::updater::PackageEntryList;
using vt::updater::UpdateSequence;

// Works in memory and only reads the package files; writeSigned puts the result on disk. The order
// matters: sequence, digests and list lines must all be in the descriptor before the key signs it.
DescriptorSigning::Signed DescriptorSigning::sign(const SigningKey& key, const std::string& descriptor,
                                                  const std::string& packageFolder, Poco::UInt64 previous)
{
    Signed result;
    // With previous 7 and a descriptor that carries 5, the next number is sought from 7, so
    // neither source can pull the sequence back.
    const Poco::UInt64 highest = std::max(previous, UpdateSequence::of(descriptor));
    result.sequence = UpdateSequence::next(highest);
    // An unchanged number means next had nothing higher to give.
    result.keptHighest = result.sequence == highest;
    // A missing package throws here, before any list of entries is built.
    const std::map<std::string, std::string> digests = packageDigests(descriptor, packageFolder);
    std::map<std::string, std::string> listDigests;
    for (const auto& named : digests)
    {
        std::string list;
        try
        {
            list = PackageEntryDigests::of(vt::util::FileUtils::join(packageFolder, named.first)).text();
        }
        catch (const Poco::DataFormatException& e)
        {
            // Still signed whole: drives refuse what they cannot read anyway.
            result.warnings.push_back("package " + named.first
                                      + " gets no list of its entries, so drives fetch it whole: " + e.displayText());
            // The package is left out of both listDigests and entryLists, so it gets no binding
            // line and writeSigned writes no list for it. Its SHA-256 stays in digests. Other
            // kinds of exception end the signing.
            continue;
        }
        // Digest and stored list come from the same text: a change to one without the other would
        // break the binding.
        listDigests[named.first] = PackageEntryList::sha256Of(list);
        result.entryLists[named.first] = list;
    }
    result.descriptor = PackageEntryList::withLines(
        vt::updater::PackageSha256::withLines(UpdateSequence::withSequence(descriptor, result.sequence), digests),
        listDigests);
    // Covers the finished text, so result.descriptor must not change after this. The line break
    // belongs to the signature file only.
    result.signatureFile = key.sign(result.descriptor) + "\n";
    return result;
}

std::map<std::string, std::string> DescriptorSigning::packageDigests(const std::string& descriptor,
                                                                     const std::string& packageFolder)
{
    std::istringstream text(descriptor);
    const std::unique_ptr<vt::updater::UpdateInfo> info(vt::updater::UpdateInfo::read(text));
    std::map<std::string, std::string> digests;
    for (const auto& entry : info->entries)
    {
        // Several entries may name one package; its file is read and hashed once.
        if (digests.count(entry->packageName)) continue;
        const std::string path = vt::util::FileUtils::join(packageFolder, entry->packageName);
        Poco::File file(path);
        if (!file.exists() || !file.isFile())
        {
            throw Poco::FileNotFoundException("the package " + entry->packageName
                                                  + " must be beside the descriptor, to sign its SHA-256",
                                              path);
        }
        Poco::SHA2Engine engine(Poco::SHA2Engine::SHA_256);
        Poco::FileInputStream in(path, std::ios::in | std::ios::binary);
        Poco::DigestOutputStream digesting(engine);
        Poco::StreamCopier::copyStream(in, digesting);
        // The stream buffers what it passes on. Closing it hands the last bytes to the engine;
        // without that the digest could miss the file's end.
        digesting.close();
        digests[entry->packageName] = Poco::DigestEngine::digestToHex(engine.digest());
    }
    return digests;
}

void DescriptorSigning::writeSigned(const Signed& release, const std::string& descriptorFile,
                                     const std::string& packageFolder)
{
    // The lists go first, so a failure here leaves the descriptor and signature already in place
    // untouched.
    for (const auto& [name, list] : release.entryLists)
    {
        writeReplacing(vt::util::FileUtils::join(packageFolder, name + PackageEntryList::FILE_SUFFIX), list);
    }
    writeReplacing(descriptorFile, release.descriptor);
    writeReplacing(descriptorFile + ".sig", release.signatureFile);
}

void DescriptorSigning::writeReplacing(const std::string& path, const std::string& content)
{
    if (vt::util::PathKind::isLink(path))
    {
        throw Poco::FileException("refusing to replace a symbolic link with a file; give the file it points to", path);
    }
    // In the same folder as path, hence normally on the same file system, where a rename can
    // replace the file in one step.
    const std::string part = path + ".part";
    try
    {
        Poco::FileOutputStream out(part, std::ios::out | std::ios::binary | std::ios::trunc);
        out << content;
        // Closing flushes, so a late failure such as a full disk shows in the check below, before
        // the rename touches path.
        out.close();
        if (!out.good()) throw Poco::WriteFileException(part);
        Poco::File(part).renameTo(path);
    }
    catch (const Poco::Exception&)
    {
        // The part file may not exist, for instance when opening it was what failed.
        Poco::File partial(part);
        if (partial.exists()) partial.remove();
        throw;
    }
}

} }
