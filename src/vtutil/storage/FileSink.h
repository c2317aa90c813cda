#pragma once

#include "vtutil/FileDescriptor.h"
#include "vtutil/storage/WriteBack.h"

#include <memory>
#include <streambuf>
#include <string>

namespace vt { namespace util {

/// The buffer of an output stream that fills a new file: small pieces are
/// gathered into 64 KiB writes, large ones go to the file directly, and the
/// drive is started on the bytes as they come (WriteBack). A write that
/// fails throws Poco::WriteFileException with the system's reason into the
/// stream, which sets badbit and passes it on when badbit is in its
/// exceptions(); every later write fails, and close() throws the same reason.
class FileSink : public std::streambuf
{
public:
    /// Creates or empties path. Throws Poco::FileException when it cannot.
    explicit FileSink(const std::string& path);
    /// Closes the file if close() was not called; errors are lost then.
    ~FileSink() override;

    FileSink(const FileSink&) = delete;
    FileSink& operator=(const FileSink&) = delete;

    /// Writes what is gathered and closes the file. Throws
    /// Poco::WriteFileException, with the system's reason (such as "No space
    /// left on device"), when any write or the close failed.
    void close();

protected:
    std::streamsize xsputn(const char* data, std::streamsize count) override;
    int_type overflow(int_type c) override;
    int sync() override;

private:
    /// Writes all of data; false (and the failure's reason noted) when it cannot.
    bool writeAll(const char* data, std::size_t count);
    bool writeGathered();
    /// Throws the noted failure.
    [[noreturn]] void throwFailure() const;

    const std::string path;
    // Not zeroed: unpacking 100,000 small files makes as many of these.
    std::unique_ptr<char[]> buffer;
    FileDescriptor file;
    WriteBack writeBack;
    bool failed = false;
    std::string failure;
};

} }
