/*
 * Copies a file over an existing one and checks that content and permission bits both arrive, then
 * that a missing source and a missing destination folder are reported by exceptions.
 */
#include "support/TestPackages.h"
#include "vtutil/storage/FileCopy.h"
#include "vtutil/FileTools.h"
#include "vtutil/FileUtils.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/TemporaryFile.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

using vt::util::FileCopy;
using vt::util::FileTools;
using vt::util::FileUtils;

namespace {

mode_t permissionsOf(const std::string& path)
{
    struct stat status = {};
    stat(path.c_str(), &status);
    // Drops the file type bits, so the result compares directly with a mode given to chmod.
    return status.st_mode & 07777;
}

}

TEST(FileCopyTest, CopiesContentAndPermissionsOverAnExistingFile)
{
    Poco::TemporaryFile folder;
    Poco::File(folder.path()).createDirectories();
    const std::string source = FileUtils::join(folder.path(), "run.sh");
    const std::string destination = FileUtils::join(folder.path(), "copy.sh");
    std::string content(200000, '\0');
    // The pattern repeats every 251 bytes, which fits no power-of-two block, so a block lost or
    // written twice would show.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 251);
    vt::test::writeTree(folder.path(), {{"run.sh", content}, {"copy.sh", "an older, longer or shorter file"}});

    // The second round copies over a file left at 0755, so permissions have to be narrowed too.
    for (const mode_t mode : {0755, 0600})
    {
        ASSERT_EQ(0, chmod(source.c_str(), mode));
        FileCopy::copyFile(source, destination);
        EXPECT_EQ(content, FileTools::readFile(destination));
        EXPECT_EQ(mode, permissionsOf(destination));
    }
    EXPECT_THROW(FileCopy::copyFile(FileUtils::join(folder.path(), "missing"), destination), Poco::FileNotFoundException);
    EXPECT_THROW(FileCopy::copyFile(source, FileUtils::join(folder.path(), "no/such/folder")), Poco::Exception);
}
