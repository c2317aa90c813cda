#pragma once

#include "support/FatattrStub.h"
#include "support/ProductFolder.h"
#include "support/RecordingListener.h"
#include "support/TestPackages.h"

#include <Poco/TemporaryFile.h>

#include <gtest/gtest.h>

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

    /// The path of a file or folder below the product directory.
    std::string inProduct(const std::string& relative) const;
    /// The content of a product file, or an empty text when it is missing.
    std::string productFile(const std::string& relative) const;
    /// Where the engine keeps a package while it works on it.
    std::string packageFolder(const TestPackage& package) const;

    /// Builds a package into the served folder.
    TestPackage publish(const std::string& name, const FileTree& tree, const vt::package::PackageBuilder::Options& options);
    /// Writes a hand-made archive (no companions added) into the served folder.
    TestPackage publishRaw(const std::string& name, const std::vector<RawEntry>& entries, const std::string& checkFile,
                           const std::string& checkMd5, const std::string& targetDir = "");
    /// Serves a descriptor of these lines.
    void writeDescriptor(const std::vector<std::string>& lines);

    /// What a package's descriptor line says besides the archive.
    static vt::package::PackageBuilder::Options optionsFor(const std::string& checkFile, const std::string& targetDir,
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
