#pragma once

#include "vtutil/WriteBack.h"

#include <memory>
#include <streambuf>
#include <string>

namespace vt { namespace util {

/// The buffer of an output stream that fills a new file: small pieces are
/// gathered into 64 KiB writes, large ones go to the file directly, and the
/// drive is started on the bytes as they come (WriteBack).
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
    /// Poco::WriteFileException when any write or the close failed.
    void close();

protected:
    std::streamsize xsputn(const char* data, std::streamsize count) override;
    int_type overflow(int_type c) override;
    int sync() override;

private:
    /// Writes all of data; false (and the failure noted) when it cannot.
    bool writeAll(const char* data, std::size_t count);
    bool writeGathered();

    const std::string path;
    // Made before the file is opened, so a failed allocation leaves no descriptor behind.
    // Not zeroed: unpacking 100,000 small files makes as many of these.
    std::unique_ptr<char[]> buffer;
    int fd;
    WriteBack writeBack;
    bool failed = false;
};

} }
