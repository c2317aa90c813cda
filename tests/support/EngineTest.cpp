#include "support/EngineTest.h"

#include "vtutil/Constants.h"
#include "vtutil/FileTools.h"
#include "vtutil/FileUtils.h"

#include <Poco/File.h>

namespace vt { namespace test {

using vt::util::FileTools;
using vt::util::FileUtils;

void EngineTest::SetUp()
{
    Poco::File(serverFolder.path()).createDirectories();
}

void EngineTest::TearDown()
{
    std::vector<std::string> names;
    Poco::File(product).list(names);
    for (const auto& name : names) FileTools::deleteIfExists(FileUtils::join(product, name));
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
    return FileUtils::join(paths.tempDir, package.md5);
}

TestPackage EngineTest::publish(const std::string& name, const FileTree& tree,
                                const vt::package::PackageBuilder::Options& options)
{
    return buildPackage(serverFolder.path(), name, tree, options);
}

TestPackage EngineTest::publishRaw(const std::string& name, const std::vector<RawEntry>& entries,
                                   const std::string& checkFile, const std::string& checkMd5,
                                   const std::string& targetDir)
{
    return buildRawPackage(serverFolder.path(), name, entries, checkFile, checkMd5, targetDir);
}

void EngineTest::writeDescriptor(const std::vector<std::string>& lines)
{
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    writeTree(serverFolder.path(), {{vt::UPDATE_FILE_NAME, text}});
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
