#pragma once

#include "support/FatattrStub.h"
#include "support/FolderUpdater.h"
#include "support/ProductFolder.h"
#include "support/RecordingListener.h"
#include "support/TestPackages.h"
#include "support/ZipBytes.h"

#include <Poco/TemporaryFile.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace vt { namespace test {

/// What the unit and the integration tests of the update engine share: an
/// empty product directory of the test's own, a folder that the update source
/// serves the descriptor and packages from, a stub "fatattr", and the
/// listener the engine reports to.
class EngineTest : public ::testing::Test
{
protected:
    void SetUp() override;
    /// Empties the product directory (also between the cases of one test).
    void TearDown() override;

    /// Removes everything in the product directory.
    void emptyProduct();
    /// The path of a file or folder below the product directory.
    std::string inProduct(const std::string& relative) const;
    /// The content of a product file, or an empty text when it is missing.
    std::string productFile(const std::string& relative) const;
    /// Where the engine keeps a package while it works on it (named by the
    /// digest its descriptor line gives).
    std::string packageFolder(const TestPackage& package) const;
    /// Records, as the run that wrote it does, that the package file kept in
    /// the package's folder under name is on the drive as it is.
    void recordKept(const TestPackage& package, const std::string& name) const;
    /// The names in the engine's temporary folder; none when it is missing.
    std::vector<std::string> tempContent() const;

    /// Builds a package into the served folder.
    TestPackage publish(const std::string& name, const FileTree& tree, const vt::package::PackageBuilder::Options& options);
    /// Writes a hand-made archive (no companions added) into the served folder.
    TestPackage publishRaw(const std::string& name, const std::vector<ZipEntry>& entries, const std::string& checkFile,
                           const std::string& checkMd5, const std::string& targetDir = "");
    /// Writes an archive's bytes into the served folder (see publishArchive).
    TestPackage publishBytes(const std::string& name, const std::string& bytes, const std::string& checkFile,
                             const std::string& checkMd5, const std::string& targetDir = "");
    /// Serves a descriptor of these lines.
    void writeDescriptor(const std::vector<std::string>& lines);

    /// A fresh engine over the served folder, as a new start of the program
    /// makes one, reporting to events (none when null).
    std::unique_ptr<FolderUpdater> newEngine(vt::updater::UpdaterListener* events = nullptr) const;

    /// What a package's descriptor line says besides the archive.
    static vt::package::PackageBuilder::Options optionsFor(const std::string& checkFile, const std::string& targetDir = "",
                                                        bool critical = false);

    ProductFolder productFolder;
    /// The product directory, ending in "/".
    const std::string product = productFolder.path();
    /// Its folders, as the engine is given them.
    const vt::util::ProductPaths paths = productFolder.paths();
    Poco::TemporaryFile serverFolder;
    FatattrStub fatattr;
    RecordingListener listener;
};

} }
