/*
 * Composes the text of a kept-package record and the writer names that go into it. A writer is the
 * boot id, device and inode, so a test can pass thisMount or anotherMount to keptRecord to choose
 * whose record it looks like.
 */
#include "support/KeptRecords.h"

#include <Poco/DigestEngine.h>
#include <Poco/MD5Engine.h>

#include <sys/stat.h>

#include <fstream>

namespace vt { namespace test {

namespace {

std::string bootId()
{
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string id;
    std::getline(in, id);
    return id;
}

}

std::string keptRecord(const std::string& writer, Poco::UInt64 flushed)
{
    const std::string line = "vantorel-kept 1 " + writer + " " + std::to_string(flushed);
    Poco::MD5Engine md5;
    md5.update(line);
    // The digest covers the line up to the flushed count, without the space and newline added
    // here.
    return line + " " + Poco::DigestEngine::digestToHex(md5.digest()) + "\n";
}

std::string thisMount(const std::string& path)
{
    struct stat status = {};
    ::stat(path.c_str(), &status);
    return bootId() + " " + std::to_string(status.st_dev) + " " + std::to_string(status.st_ino);
}

// Only the inode differs from thisMount: 12 becomes 1000015, while boot id and device stay the
// same.
std::string anotherMount(const std::string& path)
{
    struct stat status = {};
    ::stat(path.c_str(), &status);
    // FAT and exFAT number a file's inode anew on each mount.
    return bootId() + " " + std::to_string(status.st_dev) + " " + std::to_string(status.st_ino + 1000003);
}

} }
