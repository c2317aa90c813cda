// How much of a package file kept on the drive a later run may take.
#include "vtupdater/download/KeptPackage.h"

#include "vtutil/FileDescriptor.h"
#include "vtutil/Logging.h"
#include "vtutil/storage/ThisBoot.h"

#include <Poco/Error.h>
#include <Poco/File.h>
#include <Poco/FileStream.h>
#include <Poco/MD5Engine.h>
#include <Poco/NumberParser.h>
#include <Poco/StringTokenizer.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vt { namespace updater {

namespace {

const char* const HEADER = "vantorel-kept 1";
/// Longer than any record; a longer file is no record of ours.
const std::streamsize MAX_RECORD_SIZE = 512;

std::string md5Of(const std::string& text)
{
    Poco::MD5Engine engine;
    engine.update(text);
    return Poco::DigestEngine::digestToHex(engine.digest());
}

/// The file's device and inode, which FAT and exFAT drives number anew on each mount.
std::string identityOf(const std::string& path)
{
    struct stat status = {};
    if (::stat(path.c_str(), &status) != 0) return "";
    return std::to_string(status.st_dev) + " " + std::to_string(status.st_ino);
}

}

KeptPackage::KeptPackage(const std::string& packageFile, const std::string& recordFile):
    packageFile(packageFile),
    recordFile(recordFile)
{
}

std::string KeptPackage::recordFor(Poco::UInt64 length) const
{
    const std::string boot = vt::util::ThisBoot::id();
    const std::string identity = identityOf(packageFile);
    if (boot.empty() || identity.empty()) return "";
    const std::string line = std::string(HEADER) + " " + boot + " " + identity + " " + std::to_string(length);
    return line + " " + md5Of(line) + "\n";
}

void KeptPackage::flushed(Poco::UInt64 length) const
{
    const std::string record = recordFor(length);
    // Written in place: a rename is two writes a cut can split; a torn record
    // fails its digest, and then nothing of the package is taken.
    vt::util::FileDescriptor file(::open(recordFile.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
    const bool written = file.isOpen() && !record.empty()
                         && ::pwrite(file.get(), record.data(), record.size(), 0) == static_cast<ssize_t>(record.size())
                         && ::ftruncate(file.get(), static_cast<off_t>(record.size())) == 0 && ::fsync(file.get()) == 0;
    if (!written)
    {
        poco_warning_f2(vt::util::getLogger(), "Cannot record how much of %s is on the drive: %s", packageFile,
                        record.empty() ? std::string("the file cannot be looked at") : Poco::Error::getMessage(errno));
    }
}

Poco::UInt64 KeptPackage::trustedLength() const
{
    try
    {
        struct stat status = {};
        if (::stat(packageFile.c_str(), &status) != 0) return 0;
        const Poco::UInt64 size = static_cast<Poco::UInt64>(status.st_size);
        if (!Poco::File(recordFile).exists()) return 0;
        Poco::FileInputStream in(recordFile, std::ios::binary);
        std::string text(MAX_RECORD_SIZE + 1, '\0');
        in.read(&text[0], static_cast<std::streamsize>(text.size()));
        text.resize(static_cast<std::size_t>(in.gcount()));
        if (text.empty() || text.size() > static_cast<std::size_t>(MAX_RECORD_SIZE) || text.back() != '\n') return 0;
        text.pop_back();
        const std::size_t lastSpace = text.rfind(' ');
        if (lastSpace == std::string::npos || md5Of(text.substr(0, lastSpace)) != text.substr(lastSpace + 1)) return 0;
        const Poco::StringTokenizer fields(text.substr(0, lastSpace), " ");
        // vantorel-kept 1 <boot> <device> <inode> <length>
        if (fields.count() != 6 || fields[0] + " " + fields[1] != HEADER) return 0;
        const Poco::UInt64 flushedLength = Poco::NumberParser::parseUnsigned64(fields[5]);
        const std::string writer = fields[2] + " " + fields[3] + " " + fields[4];
        if (writer == vt::util::ThisBoot::id() + " " + identityOf(packageFile)) return size;
        return std::min(flushedLength, size);
    }
    catch (const Poco::Exception&)
    {
        return 0;
    }
}

void KeptPackage::trim(vt::util::FileOperations& files, const std::string& validatorFile) const
{
    struct stat status = {};
    if (::lstat(packageFile.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return;
    const Poco::UInt64 size = static_cast<Poco::UInt64>(status.st_size);
    const Poco::UInt64 trusted = trustedLength();
    if (trusted == size) return;
    if (trusted == 0)
    {
        poco_information_f1(vt::util::getLogger(), "The kept part of %s was not on the drive for sure; it is fetched again",
                            packageFile);
        files.removeKeepingSpaceUntilFlushed({packageFile, validatorFile, recordFile});
        return;
    }
    poco_information_f3(vt::util::getLogger(), "Keeping %s bytes of %s, of %s, that were on the drive for sure",
                        std::to_string(trusted), packageFile, std::to_string(size));
    files.truncate(packageFile, trusted);
}

} }
