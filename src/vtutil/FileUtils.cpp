// The product directory, its folders, and how paths are joined.
#include "vtutil/FileUtils.h"

#include "vtutil/Logging.h"
#include "vtutil/ProductPaths.h"

#include <Poco/Path.h>

namespace vt { namespace util {

namespace {

// Keeps the product directory in one function-local static, created at first use, and derives the
// other paths from it through ProductPaths and join.
std::string& productDirectory()
{
    static std::string directory = ".";
    return directory;
}

}

std::string FileUtils::getProductDirectory()
{
    return productDirectory();
}

void FileUtils::setProductDirectory(const std::string& directory)
{
    productDirectory() = directory;
    poco_information_f1(getLogger(), "Vantorel directory: %s", directory);
}

std::string FileUtils::getLibraryDirectory()
{
    return ProductPaths(getProductDirectory()).libraryDir;
}

std::string FileUtils::join(const std::string& base, const std::string& name)
{
    Poco::Path path(base);
    // Without this, setFileName would replace the last component: "/a/b" with "c" would give
    // "/a/c", not "/a/b/c".
    path.makeDirectory();
    path.setFileName(name);
    return path.toString();
}

std::string FileUtils::below(const std::string& folder, const std::string& relative)
{
    // Joining an empty name would leave a final "/".
    return relative.empty() ? folder : join(folder, relative);
}

} }
