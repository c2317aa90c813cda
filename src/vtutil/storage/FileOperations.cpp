// Every change an update makes to the drive, one call per change.
#include "vtutil/storage/FileOperations.h"

#include "vtutil/storage/DriveFormat.h"
#include "vtutil/storage/FileCopy.h"
#include "vtutil/FileDescriptor.h"
#include "vtutil/storage/FileSink.h"
#include "vtutil/PathRules.h"

#include <Poco/Error.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Path.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <fcntl.h>
#include <ostream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace vt { namespace util {

namespace {

[[noreturn]] void fail(const std::string& path)
{
    const int error = errno;
    if (error == EROFS) throw Poco::FileReadOnlyException(Poco::Error::getMessage(error), path);
    throw Poco::FileException(Poco::Error::getMessage(error), path);
}

/// In the temporary name of a folder being made.
const char* const UNFINISHED_MARK = ".vtmk-";

/// A name part no earlier run can have left: a folder under such a name from
/// a run that a cut stopped must never be looked at again, so it is never reused.
std::string unfinishedSuffix()
{
    static std::atomic<unsigned> made(0);
    struct timespec now = {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return UNFINISHED_MARK + std::to_string(::getpid()) + "-" + std::to_string(now.tv_sec) + "-"
           + std::to_string(now.tv_nsec) + "-" + std::to_string(made++);
}

/// Removals held open at once before one flush: enough to make the flushes
/// rare, few enough to stay far below any descriptor limit.
const std::size_t REMOVALS_PER_FLUSH = 256;

/// Held while a folder is made or half-made ones are cleared: one thread
/// must never take another's folder being made for a cut's leftover.
std::mutex folderMaking;

/// Removes folder and the empty folders below it, deepest first; false when
/// anything else is in it or a removal fails (it is then left as it is).
bool removeFolderTree(const std::string& folder)
{
    std::vector<std::string> names;
    try
    {
        Poco::File(folder).list(names);
    }
    catch (const Poco::Exception&)
    {
        return false;
    }
    for (const auto& name : names)
    {
        const std::string path = Poco::Path(Poco::Path(folder).makeDirectory(), name).toString();
        struct stat status = {};
        if (::lstat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || !removeFolderTree(path)) return false;
    }
    if (::rmdir(folder.c_str()) == 0) return true;
    if (errno == EROFS) fail(folder);
    return false;
}

/// The file or folder opened to be forced to the drive; none for a link.
FileDescriptor openForSync(const std::string& path)
{
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    // O_NOFOLLOW refuses a link: a link has no content of its own to force out.
    if (!file.isOpen() && errno != ELOOP) fail(path);
    return file;
}

}

FileOperations::~FileOperations() = default;

void FileOperations::confineTo(const std::string& folder)
{
    struct stat status = {};
    if (::stat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
    {
        throw Poco::FileNotFoundException("No folder to keep the changes in", folder);
    }
    confiningFolder = folder;
    confiningDevice = status.st_dev;
    confiningInode = status.st_ino;
}

void FileOperations::requireConfinement(const std::string& path) const
{
    if (confiningFolder.empty()) return;
    if (!PathRules::isInsideFolder(path, confiningFolder))
    {
        throw Poco::FileNotFoundException("Not making a folder outside " + confiningFolder, path);
    }
    struct stat status = {};
    if (::stat(confiningFolder.c_str(), &status) != 0 || status.st_dev != confiningDevice
        || status.st_ino != confiningInode)
    {
        throw Poco::FileNotFoundException("The folder the changes belong in is gone", confiningFolder);
    }
}

void FileOperations::makeFolders(const std::string& path)
{
    makeMissing(path, {});
}

void FileOperations::makeFoldersOfTheirOwn(const std::string& path)
{
    requireConfinement(path);
    Poco::Path folder(path);
    folder.makeDirectory();
    const int checkedFrom = confiningFolder.empty() ? 0 : Poco::Path(confiningFolder).makeDirectory().depth();
    Poco::Path prefix(folder.isAbsolute());
    for (int i = 0; i < folder.depth(); ++i)
    {
        prefix.pushDirectory(folder[i]);
        if (i < checkedFrom) continue;
        const std::string current = prefix.toString();
        struct stat status = {};
        if (::lstat(current.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) break;
        if (!hasUnfinishedTwin(current)) continue;
        std::vector<std::string> inside;
        Poco::File(current).list(inside);
        if (!inside.empty()) continue;
        rename(current, unfinishedName(current));
        break;
    }
    makeFolders(path);
}

void FileOperations::makeFolderTree(const std::string& root, const std::vector<std::string>& below)
{
    struct stat status = {};
    if (::stat(root.c_str(), &status) == 0 && S_ISDIR(status.st_mode))
    {
        for (const auto& folder : below) makeFolders(Poco::Path(Poco::Path(root).makeDirectory(), folder).toString());
        return;
    }
    makeMissing(root, below);
}

void FileOperations::clearHalfMadeFolders(const std::string& folder, const std::string& name)
{
    const std::lock_guard<std::mutex> making(folderMaking);
    clearHalfMadeFoldersLocked(folder, name);
}

void FileOperations::clearHalfMadeFoldersLocked(const std::string& folder, const std::string& name)
{
    if (DriveFormat::isFat(folder)) return;
    std::vector<std::string> names;
    try
    {
        Poco::File(folder).list(names);
    }
    catch (const Poco::Exception&)
    {
        return;
    }
    const std::string start = name.empty() ? std::string() : name + UNFINISHED_MARK;
    bool anyRemoved = false;
    for (const auto& each : names)
    {
        if (!isUnfinishedFolder(each) || each.compare(0, start.size(), start) != 0) continue;
        const std::string path = Poco::Path(Poco::Path(folder).makeDirectory(), each).toString();
        struct stat status = {};
        if (::lstat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) continue;
        anyRemoved = removeFolderTree(path) || anyRemoved;
    }
    // Gone from the drive before its space can be given to anything else.
    if (anyRemoved) syncDrive(folder);
}

void FileOperations::makeMissing(const std::string& path, const std::vector<std::string>& below)
{
    requireConfinement(path);
    const std::lock_guard<std::mutex> making(folderMaking);
    Poco::Path folder(path);
    folder.makeDirectory();
    Poco::Path prefix(folder.isAbsolute());
    // The confining folder and its parents exist (checked above) and are never made.
    const int madeFrom = confiningFolder.empty() ? 0 : Poco::Path(confiningFolder).makeDirectory().depth();
    int firstMissing = folder.depth();
    for (int i = 0; i < folder.depth(); ++i)
    {
        prefix.pushDirectory(folder[i]);
        if (i < madeFrom) continue;
        const std::string current = prefix.toString();
        struct stat status = {};
        if (::stat(current.c_str(), &status) == 0)
        {
            if (!S_ISDIR(status.st_mode)) throw Poco::CreateFileException("A file is in the way of the folder", current);
            continue;
        }
        if (errno == ENOTDIR) throw Poco::CreateFileException("A file is in the way of the folder", current);
        if (errno != ENOENT) fail(current);
        firstMissing = i;
        break;
    }
    if (firstMissing == folder.depth()) return;

    Poco::Path parent(folder.isAbsolute());
    for (int i = 0; i < firstMissing; ++i) parent.pushDirectory(folder[i]);
    const std::string target = Poco::Path(parent).pushDirectory(folder[firstMissing]).toString();
    clearHalfMadeFoldersLocked(parent.toString(), folder[firstMissing]);
    const std::string unfinished = Poco::Path(parent).pushDirectory(folder[firstMissing] + unfinishedSuffix()).toString();
    if (::mkdir(unfinished.c_str(), 0777) != 0) fail(unfinished);
    Poco::Path inside(unfinished);
    for (int i = firstMissing + 1; i < folder.depth(); ++i)
    {
        inside.pushDirectory(folder[i]);
        if (::mkdir(inside.toString().c_str(), 0777) != 0) fail(inside.toString());
    }
    for (const auto& relative : below)
    {
        Poco::Path each(inside);
        const Poco::Path parts(relative, Poco::Path::PATH_UNIX);
        for (int i = 0; i < parts.depth(); ++i) each.pushDirectory(parts[i]);
        if (!parts.getFileName().empty()) each.pushDirectory(parts.getFileName());
        for (Poco::Path step(inside); step.depth() < each.depth();)
        {
            step.pushDirectory(each[step.depth()]);
            if (::mkdir(step.toString().c_str(), 0777) != 0 && errno != EEXIST) fail(step.toString());
        }
    }
    // Made here rather than through the overridable steps: this is one change.
    FileDescriptor made(::open(unfinished.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY));
    if (!made.isOpen() || ::syncfs(made.get()) != 0 || ::fsync(made.get()) != 0) fail(unfinished);
    if (std::rename(unfinished.c_str(), target.c_str()) != 0)
    {
        const int error = errno;
        // Made meanwhile by someone else: theirs is as good.
        struct stat status = {};
        if ((error == EEXIST || error == ENOTEMPTY) && ::stat(target.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) return;
        errno = error;
        fail(target);
    }
    // The name on the drive before anything goes in: a cut that kept the
    // files' entries but lost the rename would leave them under the
    // unfinished name, which is never looked at, holding space the drive
    // may count as free.
    FileDescriptor named(::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY));
    if (!named.isOpen() || ::syncfs(named.get()) != 0 || ::fsync(named.get()) != 0) fail(target);
}

void FileOperations::writeFile(const std::string& path, const std::function<void(std::ostream&)>& fill)
{
    FileSink sink(path);
    std::ostream out(&sink);
    // A failed write throws the sink's exception, which names the system's reason.
    out.exceptions(std::ios::badbit);
    fill(out);
    sink.close();
}

void FileOperations::copyFile(const std::string& source, const std::string& destination)
{
    struct stat status = {};
    if (::lstat(source.c_str(), &status) != 0) fail(source);
    if (!S_ISLNK(status.st_mode))
    {
        FileCopy::copyFile(source, destination);
        return;
    }
    std::vector<char> target(static_cast<std::size_t>(status.st_size) + 2);
    const ssize_t length = ::readlink(source.c_str(), target.data(), target.size() - 1);
    if (length < 0) fail(source);
    ::unlink(destination.c_str());
    if (::symlink(std::string(target.data(), static_cast<std::size_t>(length)).c_str(), destination.c_str()) != 0)
    {
        fail(destination);
    }
}

bool FileOperations::linkIfSupported(const std::string& source, const std::string& destination)
{
    if (::link(source.c_str(), destination.c_str()) == 0) return true;
    if (errno == EROFS) fail(destination);
    return false;
}

void FileOperations::rename(const std::string& source, const std::string& destination)
{
    if (std::rename(source.c_str(), destination.c_str()) != 0)
    {
        const int error = errno;
        const std::string what = source + " -> " + destination;
        if (error == EROFS) throw Poco::FileReadOnlyException(Poco::Error::getMessage(error), what);
        throw Poco::FileException(Poco::Error::getMessage(error), what);
    }
}

void FileOperations::remove(const std::string& path)
{
    struct stat status = {};
    if (::lstat(path.c_str(), &status) != 0)
    {
        if (errno == ENOENT) return;
        fail(path);
    }
    const int result = S_ISDIR(status.st_mode) ? ::rmdir(path.c_str()) : ::unlink(path.c_str());
    if (result != 0) fail(path);
}

void FileOperations::truncate(const std::string& path, Poco::UInt64 length)
{
    FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!file.isOpen() || ::ftruncate(file.get(), static_cast<off_t>(length)) != 0 || ::fsync(file.get()) != 0) fail(path);
}

void FileOperations::deleteIfExists(const std::string& path)
{
    struct stat status = {};
    if (::lstat(path.c_str(), &status) != 0)
    {
        if (errno == ENOENT) return;
        fail(path);
    }
    if (S_ISDIR(status.st_mode))
    {
        std::vector<std::string> names;
        Poco::File(path).list(names);
        if (std::any_of(names.begin(), names.end(), isUnfinishedFolder))
        {
            clearHalfMadeFolders(path);
            names.clear();
            Poco::File(path).list(names);
        }
        for (const auto& name : names)
        {
            if (isUnfinishedFolder(name)) continue;
            Poco::Path child(path);
            child.makeDirectory();
            child.setFileName(name);
            deleteIfExists(child.toString());
        }
        // What is left (a folder put aside below included) is unfinished;
        // and a folder that may share its space with a half-made twin keeps
        // that space, or the twin would name freed space.
        names.clear();
        Poco::File(path).list(names);
        if (!names.empty() || hasUnfinishedTwin(path))
        {
            rename(path, unfinishedName(path));
            return;
        }
    }
    remove(path);
}

void FileOperations::removeKeepingSpaceUntilFlushed(const std::vector<std::string>& paths)
{
    for (std::size_t first = 0; first < paths.size(); first += REMOVALS_PER_FLUSH)
    {
        const std::size_t end = std::min(paths.size(), first + REMOVALS_PER_FLUSH);
        std::vector<FileDescriptor> held;
        std::string anyRemoved;
        for (std::size_t i = first; i < end; ++i)
        {
            const std::string& path = paths[i];
            struct stat status = {};
            if (::lstat(path.c_str(), &status) != 0)
            {
                if (errno == ENOENT) continue;
                fail(path);
            }
            // A link has no space of its own; anything else keeps its space while open.
            if (!S_ISLNK(status.st_mode))
            {
                held.emplace_back(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
            }
            if (S_ISDIR(status.st_mode) && hasUnfinishedTwin(path))
            {
                held.pop_back();
                rename(path, unfinishedName(path));
                continue;
            }
            const int result = S_ISDIR(status.st_mode) ? ::rmdir(path.c_str()) : ::unlink(path.c_str());
            if (result != 0 && S_ISDIR(status.st_mode) && (errno == ENOTEMPTY || errno == EEXIST))
            {
                held.pop_back();
                continue;
            }
            if (result != 0) fail(path);
            anyRemoved = Poco::Path(path).parent().toString();
        }
        if (!anyRemoved.empty()) syncDrive(anyRemoved);
        // Closing the last descriptors gives the space back.
    }
}

void FileOperations::sync(const std::string& path)
{
    const FileDescriptor file = openForSync(path);
    if (file.isOpen() && ::fsync(file.get()) != 0) fail(path);
}

void FileOperations::syncDrive(const std::string& path)
{
    const FileDescriptor file = openForSync(path);
    if (!file.isOpen()) return;
    if (::syncfs(file.get()) != 0 || ::fsync(file.get()) != 0) fail(path);
}

std::string FileOperations::unfinishedName(const std::string& path)
{
    Poco::Path aside(path);
    aside.makeFile();
    aside.setFileName(aside.getFileName() + unfinishedSuffix());
    return aside.toString();
}

bool FileOperations::hasUnfinishedTwin(const std::string& folder)
{
    Poco::Path path(folder);
    path.makeFile();
    const std::string twinStart = path.getFileName() + UNFINISHED_MARK;
    std::vector<std::string> siblings;
    Poco::File(path.parent()).list(siblings);
    return std::any_of(siblings.begin(), siblings.end(),
                       [&](const std::string& name) { return name.compare(0, twinStart.size(), twinStart) == 0; });
}

bool FileOperations::isUnfinishedFolder(const std::string& name)
{
    return name.find(UNFINISHED_MARK) != std::string::npos;
}

bool FileOperations::isReadOnlyDrive(const Poco::Exception& e)
{
    return dynamic_cast<const Poco::FileReadOnlyException*>(&e) != nullptr
           || e.displayText().find(Poco::Error::getMessage(EROFS)) != std::string::npos;
}

void FileOperations::rethrowAsReadOnly(const Poco::Exception& e)
{
    if (dynamic_cast<const Poco::FileReadOnlyException*>(&e)) e.rethrow();
    throw Poco::FileReadOnlyException(e.displayText());
}

} }
