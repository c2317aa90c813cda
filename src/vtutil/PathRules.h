#pragma once

#include <string>

namespace vt { namespace util {

/// Rules for names that come from outside (the update descriptor, package
/// archives, the packaging tool's arguments) before they are joined to a
/// folder of the drive, and the one home of the question whether a path lies
/// inside a folder. Pure text checks, except resolvesInsideFolder, which
/// asks the file system where links lead.
class PathRules
{
public:
    PathRules() = delete;

    /// True for a non-empty single name: no "/", not "." or "..".
    static bool isPlainFileName(const std::string& name);

    /// True for a path that stays below the folder it is joined to: not
    /// absolute and without a ".." component. The empty path (the folder
    /// itself) is allowed.
    static bool isContainedRelativePath(const std::string& path);

    /// Why some drive cannot hold a file or folder of this name (one path
    /// component): a control character, a character FAT cannot hold
    /// (\ : * ? " < > |), or a final dot or blank, which drives drop. An
    /// empty text when every drive can hold it.
    static std::string whyDrivesRefuse(const std::string& name);

    /// True when path names folder itself or something below it, compared
    /// component by component after making both absolute and dropping "."
    /// and ".." lexically (symbolic links are not resolved).
    static bool isInsideFolder(const std::string& path, const std::string& folder);

    /// True when the nearest existing ancestor of path (path itself when it
    /// exists), with every symbolic link resolved, lies inside folder with its
    /// links resolved: what is there cannot lead out of folder. False when
    /// folder does not exist. Never throws.
    static bool resolvesInsideFolder(const std::string& path, const std::string& folder);

    /// Throws Poco::IllegalStateException unless folder, with its links
    /// resolved, is inside root, and path is inside folder: resolved when
    /// folder exists; by name when it does not yet (nothing there can lead
    /// elsewhere). What every change of the drive asks first.
    static void requireInside(const std::string& path, const std::string& folder, const std::string& root);
};

} }
