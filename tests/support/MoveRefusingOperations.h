#pragma once

#include "vtutil/storage/FileOperations.h"

#include <string>

namespace vt { namespace test {

/// Changes the drive as the program does, except that the drive refuses to
/// move a new file from an unpack folder in to one path, as a failing drive
/// may: the installation's move fails there, whatever moved before it.
class MoveRefusingOperations : public vt::util::FileOperations
{
public:
    explicit MoveRefusingOperations(const std::string& refused);

    /// Throws Poco::FileException for the refused move; otherwise renames.
    void rename(const std::string& source, const std::string& destination) override;

private:
    const std::string refused;
};

} }
