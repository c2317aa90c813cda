/*
 * Fails one chosen rename and hands the others to the real FileOperations.
 */
#include "support/MoveRefusingOperations.h"

#include <Poco/Exception.h>

namespace vt { namespace test {

MoveRefusingOperations::MoveRefusingOperations(const std::string& refused): refused(refused) {}

void MoveRefusingOperations::rename(const std::string& source, const std::string& destination)
{
    // Both conditions must hold, so a move to the same path from outside an unpack folder still
    // succeeds.
    if (destination == refused && source.find("/unpack/") != std::string::npos)
    {
        throw Poco::FileException("The drive refuses the move", destination);
    }
    FileOperations::rename(source, destination);
}

} }
