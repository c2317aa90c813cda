#pragma once

namespace vt { namespace util {

/// An open POSIX file descriptor of our own: closed when the object goes,
/// handed on by moving, never copied. Holds -1 when it owns none.
class FileDescriptor
{
public:
    FileDescriptor() = default;
    /// Takes over fd; a negative one (a failed open) is held as none.
    explicit FileDescriptor(int fd);
    /// Closes the descriptor if it is still open; a failure is lost then.
    ~FileDescriptor();

    FileDescriptor(FileDescriptor&& other) noexcept;
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    /// The descriptor, or -1.
    int get() const { return fd; }
    bool isOpen() const { return fd >= 0; }
    /// Gives the descriptor up without closing it; holds none afterwards.
    int release();
    /// Closes now, for a caller that must know whether the last writes
    /// reached the file: answers 0, or the system's error number (EBADF when
    /// there was nothing to close). Holds none afterwards, either way.
    int close();

private:
    int fd = -1;
};

} }
