#pragma once

#include "vtutil/storage/FileOperations.h"

#include <map>
#include <string>

namespace vt { namespace updater {

/// The digests of the entries' check files, kept in a small record in the
/// library folder so that a file is read and digested again only when it may
/// have changed: a large check file costs seconds from a cold stick at every
/// start. A file counts as unchanged only while this boot still sees the same
/// device, inode, size, modification and change times as when its digest was
/// taken; any doubt (another boot, a remount, a damaged record) means
/// computing it. Not thread-safe; the check and the run use it in turn.
class CheckFileDigests
{
public:
    /// The record's name in the library folder.
    static const char* const RECORD_FILE;

    explicit CheckFileDigests(const std::string& recordFile);

    /// The MD5 of the file at path as 32 lower-case digits, or an empty text
    /// when it cannot be read. Never throws.
    std::string md5Of(const std::string& path);
    /// Writes the record when a digest was taken since it was read. A failure
    /// is logged and changes nothing else. Never throws Poco::Exception.
    void save(vt::util::FileOperations& files);

private:
    struct Known
    {
        std::string state;
        std::string md5;
    };

    /// Reads the record once; a damaged one counts as empty.
    void load();

    const std::string recordFile;
    std::map<std::string, Known> known;
    bool loaded = false;
    bool changed = false;
};

} }
