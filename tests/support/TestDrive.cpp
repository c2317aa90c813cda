/*
 * Creates one temporary folder per process, makes it the product directory and confirms that the
 * library and temporary paths follow it.
 */
#include "support/TestDrive.h"

#include "vtutil/FileUtils.h"

#include <Poco/File.h>
#include <Poco/Path.h>
#include <Poco/TemporaryFile.h>

#include <stdexcept>

namespace vt { namespace test {

namespace {

std::string makeProductDirectory()
{
    using vt::util::FileUtils;
    Poco::Path path(Poco::TemporaryFile::tempName());
    path.makeDirectory();
    const std::string directory = path.toString();
    Poco::File(directory).createDirectories();
    Poco::TemporaryFile::registerForDeletion(directory);

    FileUtils::setProductDirectory(directory);
    // Asking for both paths also fixes them to the new folder; a different answer means something
    // asked for them earlier.
    if (FileUtils::getTempDirectory() != FileUtils::join(directory, ".tmp")
        || FileUtils::getLibraryDirectory() != FileUtils::join(directory, ".lib"))
    {
        throw std::logic_error("The product folders were fixed before productDirectoryForTests() was called");
    }
    return directory;
}

}

std::string productDirectoryForTests()
{
    static const std::string directory = makeProductDirectory();
    return directory;
}

} }
