#pragma once

#include <Poco/SharedPtr.h>
#include <Poco/Types.h>

#include <istream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vt { namespace updater {

/// One line of the update descriptor: a package, the digests that tell whether
/// it is installed and intact, where it goes and whether it is critical.
struct UpdateEntry
{
    /// Parses a line of eight ":"-separated fields. Never throws for bad input:
    /// the entry then stays invalid. Besides the field count and a size that is
    /// not an integer, a package digest that is not 32 hexadecimal digits, a
    /// package name that is not a plain file name, and a target directory or
    /// check file that is absolute or climbs out with ".." make it invalid.
    explicit UpdateEntry(const std::string& line);

    bool valid = false;
    /// File name of the package archive on the server and on the drive.
    std::string packageName;
    /// MD5 of the package file, lower-case hexadecimal.
    std::string packageMd5;
    /// A file the package installs, relative to targetDir.
    std::string checkFile;
    /// MD5 of checkFile once this package is installed.
    std::string checkMd5;
    /// Install directory relative to the product directory; empty means the product directory.
    std::string targetDir;
    /// Package size in bytes: its share of the download percentage, and,
    /// when the descriptor is signed, the most a transfer of it may bring.
    /// Up to 2^63 - 1: a game's package may well pass 2 GiB.
    Poco::Int64 size = 0;
    bool critical = false;
};

/// The update descriptor: the valid entries of its lines, in file order.
class UpdateInfo
{
public:
    using EntryList = std::vector<Poco::SharedPtr<UpdateEntry>>;

    /// An empty descriptor: nothing needs updating.
    UpdateInfo();
    virtual ~UpdateInfo();

    /// Parses the line and appends the entry if it is valid; an invalid one is discarded.
    void addEntry(const std::string& line);

    /// A new descriptor, owned by the caller, from every non-empty line of the
    /// stream up to its end or first failed read. Never throws for bad input.
    static UpdateInfo* read(std::istream& in);

    EntryList entries;
    /// The sequence of a descriptor whose signature verified (0 when its
    /// signed bytes carry none, see UpdateSequence); empty when it was used
    /// unsigned, by a program without a key.
    std::optional<Poco::UInt64> signedSequence;
    /// The SHA-256 of each package by its name, from the signed bytes (see
    /// PackageSha256); empty when the descriptor was used unsigned.
    std::map<std::string, std::string> signedSha256;
    /// The SHA-256 of each package's list of entries by the package's name,
    /// from the signed bytes (see PackageEntryList); empty when the
    /// descriptor was used unsigned.
    std::map<std::string, std::string> signedEntryLists;
    /// The packages whose files drives remove (see RetiredPackages).
    std::set<std::string> retired;
};

} }
