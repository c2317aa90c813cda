#pragma once

#include <string>
#include <vector>

namespace vt { namespace package {

/// Makes the whole update tree of a release, as the update server serves it:
///
///     <output>/api                          the update API's reply
///     <output>/sw/00-updates/<package>      every package of the release
///     <output>/sw/00-updates/vtupdate.info  the descriptor
///     <output>/sw/00-updates/vtupdate.info.sig   its signature, with a key
///
/// The tree is built beside the output folder and swapped in whole when it is
/// complete, so an existing tree is never left half updated. It replaces
/// only an earlier update tree (see PublishFolders).
class ReleasePublisher
{
public:
    struct Settings
    {
        /// The release description (see ReleaseDescription).
        std::string releaseFile;
        /// The tree's folder; its parent must exist.
        std::string outputFolder;
        /// The update server's https base address, named by the API reply.
        std::string server;
        /// The maker's private key file; empty for an unsigned descriptor.
        std::string keyFile;
    };

    /// The folder below the output folder that holds the descriptor and the
    /// packages: where a drive looks when the API names nothing.
    static const char* const PACKAGE_FOLDER;

    struct Outcome
    {
        /// What changed since the tree that was there, one line per package
        /// ("game.zip: new", "changed", "unchanged", "removed"); a package
        /// whose descriptor line differs in any field has changed.
        std::vector<std::string> changes;
        /// What some drives cannot use, though the tree is published.
        std::vector<std::string> warnings;
    };

    /// Publishes the release.
    /// Throws Poco::Exception with the reason when the release cannot be
    /// published (a description PackageBuilder or ReleaseDescription refuses,
    /// a server address that is not https, an unusable key, an output folder
    /// PublishFolders refuses); the existing tree is then untouched and
    /// nothing is left beside it.
    static Outcome publish(const Settings& settings);
};

} }
