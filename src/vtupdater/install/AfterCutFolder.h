#pragma once

#include "vtutil/storage/FileOperations.h"
#include "vtutil/ProductPaths.h"

#include <map>
#include <string>

namespace vt { namespace updater {

/// ".tmp/after-cut": where the settling of an interrupted installation puts
/// names that a cut may have left sharing one space. A move whose two folder
/// writes a cut split can leave one file under two names; removing either
/// name would give the other's space away, so both are kept here, each in a
/// new numbered folder, and the program never touches them again (a repair
/// of the stick sorts them out).
class AfterCutFolder
{
public:
    /// The folder of paths' temporary folder; changes go through files,
    /// which must outlive the object.
    AfterCutFolder(const vt::util::ProductPaths& paths, vt::util::FileOperations& files);
    /// True when a and b could be one file under two names: both hold bytes,
    /// and the same ones.
    static bool mayShareSpace(const std::string& a, const std::string& b);
    /// Moves path, which must be inside root, into a new folder here under
    /// relative, with a warning. Throws Poco::Exception.
    void keep(const std::string& path, const std::string& root, const std::string& relative);
    /// Where keep put path; empty when it did not.
    std::string keptCopyOf(const std::string& path) const;

private:
    const vt::util::ProductPaths paths;
    vt::util::FileOperations& files;
    std::map<std::string, std::string> kept;
};

} }
