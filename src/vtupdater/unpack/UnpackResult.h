#pragma once

#include "vtupdater/install/InstallRecord.h"
#include "vtupdater/install/InstalledFiles.h"

#include <deque>
#include <map>
#include <string>
#include <vector>

namespace vt { namespace updater {

/// What unpacking a package into its unpack folder gave.
struct UnpackResult
{
    /// The archive's structure passed its checks and every file matched its companion digest.
    bool verified = false;
    /// Warnings that say why not, in the order they are to be logged.
    std::vector<std::string> problems;
    /// Not verified because the drive has no room for the unpacked files.
    bool noRoom = false;
    /// Every file unpacked, in archive order, with its digest; replaces is not set yet.
    std::deque<InstallRecord::File> files;
    /// The folder entries, without their final "/".
    std::vector<std::string> folders;
    /// For a partial package (the changed files only): its own MD5, and the
    /// files of the new version that stay as they are on the drive.
    std::string partsMd5;
    std::deque<InstalledFiles::File> unchanged;
    /// Each entry's SHA-256 of its unpacked bytes, by its name, when the
    /// pass was asked for them (a keyed update of the changed files only).
    std::map<std::string, std::string> entrySha256;
};

} }
