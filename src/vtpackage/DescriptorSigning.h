#pragma once

#include "vtpackage/SigningKey.h"

#include <Poco/Types.h>

#include <map>
#include <string>
#include <vector>

namespace vt { namespace package {

/// Signing an update descriptor as a release: its sequence line is raised
/// first, so that drives that used an earlier release refuse to go back to
/// it. No instances.
class DescriptorSigning
{
public:
    DescriptorSigning() = delete;

    /// A descriptor ready to publish and the content of its signature file.
    struct Signed
    {
        std::string descriptor;
        std::string signatureFile;
        Poco::UInt64 sequence = 0;
        /// The text of each package's list of entries (PackageEntryList), by
        /// the package's name: "<package name>.entries" beside the package.
        std::map<std::string, std::string> entryLists;
        /// A line for each package whose entries could not be listed (it is no archive drives read).
        std::vector<std::string> warnings;
        /// The sequence could go no higher: it was kept as it was, so the
        /// release is not ordered after the one before.
        bool keptHighest = false;
    };

    /// The descriptor with its sequence set above both the one it carries
    /// and previous (see UpdateSequence::next), a SHA-256 line for each
    /// package it lists (the package files are read in packageFolder, see
    /// PackageSha256) and a line binding each package's list of entries
    /// (PackageEntryList), signed by key. Throws Poco::FileNotFoundException
    /// naming a package that is not in packageFolder, Poco::SystemException
    /// when OpenSSL fails.
    static Signed sign(const SigningKey& key, const std::string& descriptor, const std::string& packageFolder,
                       Poco::UInt64 previous = 0);
    /// The SHA-256 of each package the descriptor lists, read in
    /// packageFolder. Throws as sign.
    static std::map<std::string, std::string> packageDigests(const std::string& descriptor,
                                                             const std::string& packageFolder);

    /// Writes each list of entries of release into packageFolder, then the
    /// descriptor into descriptorFile and the signature beside it (".sig"):
    /// a server that serves the descriptor then serves what it binds. Throws
    /// as writeReplacing.
    static void writeSigned(const Signed& release, const std::string& descriptorFile, const std::string& packageFolder);

    /// Writes content beside path (path + ".part") and renames it over
    /// path, so that a server never serves half a file. Refuses a path that
    /// is a symbolic link (the link would be replaced by a file). Throws
    /// Poco::Exception; leaves no ".part" file when it fails.
    static void writeReplacing(const std::string& path, const std::string& content);
};

} }
