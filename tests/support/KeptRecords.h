#pragma once

#include <Poco/Types.h>

#include <string>

namespace vt { namespace test {

/// The record a run keeps beside a package file it wrote, as if written by
/// the mount that writer names ("<boot id> <device> <inode>"), with flushed
/// bytes of it on the drive.
std::string keptRecord(const std::string& writer, Poco::UInt64 flushed);
/// The writer of a file written by this mount of its drive.
std::string thisMount(const std::string& path);
/// A writer of the file as another mount of the same drive numbers it.
std::string anotherMount(const std::string& path);

} }
