// Where a product's files are: its directory and the folders inside it.
#include "vtutil/ProductPaths.h"

#include "vtutil/FileUtils.h"

namespace vt { namespace util {

namespace {

const char* const LIBRARY_FOLDER = ".lib";
const char* const TEMP_FOLDER = ".tmp";

}

ProductPaths::ProductPaths(const std::string& productDir):
    productDir(productDir),
    libraryDir(FileUtils::join(productDir, LIBRARY_FOLDER)),
    tempDir(FileUtils::join(productDir, TEMP_FOLDER))
{
}

ProductPaths ProductPaths::ofProcess()
{
    return ProductPaths(FileUtils::getProductDirectory());
}

} }
