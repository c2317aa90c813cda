/*
 * Creates a temporary product folder and keeps its path in absolute form.
 */
#include "support/ProductFolder.h"

#include <Poco/File.h>
#include <Poco/Path.h>

namespace vt { namespace test {

namespace {

std::string asDirectory(const std::string& file)
{
    Poco::Path path(file);
    path.makeAbsolute();
    // Makes toString() end in a separator: "/tmp/x" becomes "/tmp/x/".
    path.makeDirectory();
    return path.toString();
}

}

ProductFolder::ProductFolder(): directory(asDirectory(folder.path()))
{
    Poco::File(directory).createDirectories();
}

} }
