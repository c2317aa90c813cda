/*
 * Gives each engine test its surroundings: publish and its raw variants put packages into the
 * served folder, writeDescriptor lists them there, and newEngine makes an updater that reads that
 * folder and changes the product directory. Packages and descriptor have to be in place before the
 * engine asks for them. The remaining helpers look at what a run left in the product and temporary
 * folders, or prepare it.
 */
#include "support/TestPackages.h"
#include "support/EngineTest.h"

#include "vtupdater/PackageFolder.h"
#include "vtupdater/descriptor/UpdateInfo.h"
#include "vtupdater/download/KeptPackage.h"
#include "vtutil/Constants.h"
#include "vtutil/FileTools.h"
#include "vtutil/FileUtils.h"

#include <Poco/File.h>

namespace vt { namespace test {

using vt::util::FileTools;
using vt::util::FileUtils;

void EngineTest::SetUp()
{
    // Poco::TemporaryFile picks a name but creates nothing, so the folder must be made before
    // anything is published into it.
    Poco::File(serverFolder.path()).createDirectories();
}

void EngineTest::TearDown()
{
    emptyProduct();
}

void EngineTest::emptyProduct()
{
    std::vector<std::string> names;
    // The names are collected before the first removal, so deleting does not disturb the listing.
    // The product directory itself stays.
    Poco::File(product).list(names);
    for (const auto& name : names) vt::test::removeTree(FileUtils::join(product, name));
}

std::string EngineTest::inProduct(const std::string& relative) const
{
    return FileUtils::join(product, relative);
}

std::string EngineTest::productFile(const std::string& relative) const
{
    return FileTools::readFile(inProduct(relative));
}

std::string EngineTest::packageFolder(const TestPackage& package) const
{
    // The digest is parsed from the descriptor line, not taken from package.md5, so the path
    // follows the line even where the two differ.
    return FileUtils::join(paths.tempDir, vt::updater::UpdateEntry(package.line).packageMd5);
}

void EngineTest::recordKept(const TestPackage& package, const std::string& name) const
{
    // The package file must already exist, since getSize throws for a missing one. Its whole
    // present size is recorded as flushed.
    const vt::updater::PackageFolder folder(paths, package.md5, name);
    vt::updater::KeptPackage(folder.packageFile(), folder.keptRecordFile())
        .flushed(Poco::File(folder.packageFile()).getSize());
}

std::vector<std::string> EngineTest::tempContent() const
{
    std::vector<std::string> names;
    // Listing a missing folder would throw, hence the check.
    if (Poco::File(paths.tempDir).exists()) Poco::File(paths.tempDir).list(names);
    return names;
}

TestPackage EngineTest::publish(const std::string& name, const FileTree& tree,
                                const vt::package::PackageBuilder::Options& options)
{
    return buildPackage(serverFolder.path(), name, tree, options);
}

TestPackage EngineTest::publishRaw(const std::string& name, const std::vector<ZipEntry>& entries,
                                   const std::string& checkFile, const std::string& checkMd5,
                                   const std::string& targetDir)
{
    return publishBytes(name, zipBytes(entries), checkFile, checkMd5, targetDir);
}

TestPackage EngineTest::publishBytes(const std::string& name, const std::string& bytes, const std::string& checkFile,
                                     const std::string& checkMd5, const std::string& targetDir)
{
    return publishArchive(serverFolder.path(), name, bytes, checkFile, checkMd5, targetDir);
}

void EngineTest::writeDescriptor(const std::vector<std::string>& lines)
{
    std::string text;
    // The last line gets its newline too; no lines at all give an empty text.
    for (const auto& line : lines) text += line + "\n";
    writeTree(serverFolder.path(), {{vt::UPDATE_FILE_NAME, text}});
}

std::unique_ptr<FolderUpdater> EngineTest::newEngine(vt::updater::UpdaterListener* events) const
{
    // Each engine gets a FolderSource of its own, so its transfer counts start at zero and an
    // earlier cancel does not carry over.
    auto engine = std::make_unique<FolderUpdater>(paths, serverFolder.path());
    engine->setListener(events);
    return engine;
}

vt::package::PackageBuilder::Options EngineTest::optionsFor(const std::string& checkFile, const std::string& targetDir,
                                                         bool critical)
{
    vt::package::PackageBuilder::Options options;
    options.checkFile = checkFile;
    options.targetDir = targetDir;
    options.critical = critical;
    return options;
}

} }
