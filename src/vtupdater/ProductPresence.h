#pragma once

#include <Poco/Types.h>

#include <string>

namespace vt { namespace updater {

/// Whether the product directory is still the one an update started with:
/// a drive pulled out or unmounted shows as the directory gone, or as
/// another directory in its place.
class ProductPresence
{
public:
    /// Takes the directory's identity now; a directory that cannot be looked
    /// at now is judged by its presence alone. Never throws.
    explicit ProductPresence(const std::string& productDir);

    /// True when the identity was taken.
    bool known() const;
    /// False, with one warning for the whole run, once the directory is gone
    /// or replaced; it stays false afterwards. Never throws.
    bool check();
    /// Marks the directory as gone without a further warning.
    void lost();

private:
    const std::string productDir;
    Poco::UInt64 device = 0;
    Poco::UInt64 inode = 0;
    bool gone = false;
};

} }
