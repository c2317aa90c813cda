// Makes the whole update tree of a release as the server serves it.
#include "vtpackage/ReleasePublisher.h"

#include "vtpackage/DescriptorSigning.h"
#include "vtpackage/PackageBuilder.h"
#include "vtpackage/PublishFolders.h"
#include "vtpackage/ReleaseDescription.h"
#include "vtpackage/SigningKey.h"
#include "vtupdater/descriptor/RetiredPackages.h"
#include "vtupdater/descriptor/UpdateSequence.h"
#include "vtutil/Constants.h"
#include "vtutil/FileTools.h"
#include "vtutil/FileUtils.h"
#include "vtutil/PathRules.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Path.h>
#include <Poco/String.h>
#include <Poco/URI.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>

namespace vt { namespace package {

using vt::util::FileTools;
using vt::util::FileUtils;

const char* const ReleasePublisher::PACKAGE_FOLDER = "sw/00-updates";

namespace {

/// The API reply names the package folder as url/bucket/folder.
const char* const BUCKET = "sw";
const char* const FOLDER = "00-updates";
const char* const API_FILE = "api";

/// "https://host[:port]" with nothing after it. Throws Poco::InvalidArgumentException.
std::string serverAddress(const std::string& server)
{
    std::string address = server;
    while (!address.empty() && address.back() == '/') address.pop_back();
    const Poco::URI uri(address);
    if (uri.getScheme() != "https" || uri.getHost().empty() || !uri.getPath().empty() || !uri.getQuery().empty()
        || !uri.getFragment().empty() || !uri.getUserInfo().empty())
        throw Poco::InvalidArgumentException("The update server must be an https address without a path", server);
    return address;
}

std::string xmlEscaped(const std::string& text)
{
    std::string result;
    for (const char c : text)
    {
        if (c == '&') result += "&amp;";
        else if (c == '<') result += "&lt;";
        else if (c == '>') result += "&gt;";
        else result += c;
    }
    return result;
}

/// The lines of the tree that was there by package name: any change of a
/// line (a digest, a note, critical) is a change a drive acts on.
std::map<std::string, std::string> publishedLines(const std::string& descriptor)
{
    std::map<std::string, std::string> lines;
    std::istringstream text(descriptor);
    std::string line;
    while (std::getline(text, line))
    {
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos) lines.emplace(Poco::trim(line.substr(0, colon)), Poco::trim(line));
    }
    return lines;
}

/// The packages whose files drives are to remove: those the tree that was
/// there listed or retired, and this release no longer holds. A retirement
/// stays in every later release, since a drive that skips a release must
/// still learn of it; a package that comes back is no longer retired.
std::set<std::string> retiredPackages(const std::string& oldDescriptor,
                                      const std::vector<ReleaseDescription::Package>& packages)
{
    std::set<std::string> retired = vt::updater::RetiredPackages::of(oldDescriptor);
    for (const auto& line : publishedLines(oldDescriptor))
    {
        if (vt::util::PathRules::isPlainFileName(line.first)) retired.insert(line.first);
    }
    for (const auto& package : packages) retired.erase(package.name);
    return retired;
}

/// Puts staging where output is, in one step when the system can: a
/// server reading the old tree meanwhile sees the old tree or the new one.
void swapIn(const PublishFolders& folders)
{
    const std::string& staging = folders.staging();
    const std::string& output = folders.tree();
    if (!Poco::File(output).exists())
    {
        Poco::File(staging).renameTo(output);
        return;
    }
    if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, output.c_str(), RENAME_EXCHANGE) == 0) return;
    if (errno != EINVAL && errno != ENOSYS)
        throw Poco::FileException("cannot swap the new tree in", output + ": " + std::strerror(errno));
    // A file system without the exchange: the old tree moves aside first.
    Poco::File(output).renameTo(folders.aside());
    Poco::File(staging).renameTo(output);
    Poco::File(folders.aside()).remove(true);
}

}

namespace {

/// The program's own file, as a package that goes into the product directory holds it.
const std::string PROGRAM_FILE = "vtbootstrap";

/// Whether the package puts the program in place of the running one, from a
/// file its owner cannot execute: the drive keeps the entry's mode.
bool replacesProgramWithoutExecuteBit(const ReleaseDescription::Package& package)
{
    if (!package.options.targetDir.empty()) return false;
    struct stat status = {};
    const std::string program = FileUtils::join(package.folder, PROGRAM_FILE);
    return ::stat(program.c_str(), &status) == 0 && S_ISREG(status.st_mode) && (status.st_mode & S_IXUSR) == 0;
}

}

ReleasePublisher::Outcome ReleasePublisher::publish(const Settings& settings)
{
    const std::vector<ReleaseDescription::Package> packages = ReleaseDescription::read(settings.releaseFile);
    const std::string server = serverAddress(settings.server);
    std::vector<std::pair<std::string, std::string>> kept;
    for (const auto& package : packages)
    {
        const Poco::File folder(package.folder);
        if (!folder.exists() || !folder.isDirectory())
            throw Poco::FileNotFoundException("the folder of package " + package.name + " is missing", package.folder);
        kept.emplace_back("the folder of package " + package.name, package.folder);
    }
    if (!settings.keyFile.empty()) kept.emplace_back("the private key", settings.keyFile);
    kept.emplace_back("the release description's folder",
                      Poco::Path(Poco::Path(settings.releaseFile).absolute()).parent().toString());
    std::unique_ptr<SigningKey> key;
    if (!settings.keyFile.empty()) key = std::make_unique<SigningKey>(SigningKey::readFrom(settings.keyFile));

    const PublishFolders folders(settings.outputFolder);
    folders.requireSafe(kept);
    const std::string& output = folders.tree();
    const std::string oldDescriptorFile = FileUtils::join(FileUtils::join(output, PACKAGE_FOLDER), vt::UPDATE_FILE_NAME);
    const std::string oldDescriptor = FileTools::readFile(oldDescriptorFile);

    Outcome outcome;
    for (const auto& package : packages)
    {
        for (const auto& big : PackageBuilder::filesFat32CannotHold(package.folder))
            outcome.warnings.push_back("package " + package.name + " holds " + big
                                       + ", 4 GiB or more: drives formatted FAT32 cannot hold it");
        if (replacesProgramWithoutExecuteBit(package))
            outcome.warnings.push_back("package " + package.name + " holds " + PROGRAM_FILE
                                       + " without its owner's execute bit: drives that keep modes install it and "
                                         "then cannot start it");
    }

    const std::string& staging = folders.staging();
    Poco::File stagingFolder(staging);
    if (stagingFolder.exists()) stagingFolder.remove(true);
    if (Poco::File(folders.aside()).exists()) Poco::File(folders.aside()).remove(true);
    try
    {
        const std::string packageFolder = FileUtils::join(staging, PACKAGE_FOLDER);
        Poco::File(packageFolder).createDirectories();
        // Marked first: a staging folder left by a failed run is known as ours.
        PublishFolders::mark(staging);

        std::string descriptor;
        std::map<std::string, std::string> lines;
        for (const auto& package : packages)
        {
            std::string line;
            try
            {
                line = PackageBuilder::build(package.folder, FileUtils::join(packageFolder, package.name), package.options);
            }
            catch (const Poco::Exception& e)
            {
                throw Poco::InvalidArgumentException("package " + package.name + ": " + e.displayText());
            }
            descriptor += line + "\n";
            lines[package.name] = line;
        }

        for (const auto& name : retiredPackages(oldDescriptor, packages))
        {
            descriptor += vt::updater::RetiredPackages::lineFor(name) + "\n";
        }

        const std::string descriptorFile = FileUtils::join(packageFolder, vt::UPDATE_FILE_NAME);
        if (key)
        {
            const auto result =
                DescriptorSigning::sign(*key, descriptor, packageFolder, vt::updater::UpdateSequence::of(oldDescriptor));
            DescriptorSigning::writeSigned(result, descriptorFile, packageFolder);
            outcome.warnings.insert(outcome.warnings.end(), result.warnings.begin(), result.warnings.end());
        }
        else
        {
            DescriptorSigning::writeReplacing(descriptorFile, descriptor);
        }
        DescriptorSigning::writeReplacing(FileUtils::join(staging, API_FILE),
                                          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<update><url>" + xmlEscaped(server)
                                              + "</url><bucket>" + BUCKET + "</bucket><folder>" + FOLDER
                                              + "</folder></update>\n");

        std::map<std::string, std::string> before = publishedLines(oldDescriptor);
        for (const auto& package : packages)
        {
            const auto old = before.find(package.name);
            if (old == before.end()) outcome.changes.push_back(package.name + ": new");
            else if (old->second == lines[package.name]) outcome.changes.push_back(package.name + ": unchanged");
            else outcome.changes.push_back(package.name + ": changed");
            if (old != before.end()) before.erase(old);
        }
        for (const auto& gone : before) outcome.changes.push_back(gone.first + ": removed");

        swapIn(folders);
        if (stagingFolder.exists()) stagingFolder.remove(true);
    }
    catch (...)
    {
        if (stagingFolder.exists()) stagingFolder.remove(true);
        throw;
    }
    return outcome;
}

} }
