#pragma once

#include <string>
#include <vector>

namespace Poco { namespace Zip { class ZipArchive; } }

namespace vt { namespace util {

/// Paths and files of the product on its drive. No instances; the product
/// directory and the two cached folder paths are the only state.
class FileUtils
{
public:
    FileUtils() = delete;

    // --- The product directory and its folders ---

    /// The product directory as stored; "." until setProductDirectory is called.
    static std::string getProductDirectory();
    /// Stores the directory text unchanged and logs it at information level.
    static void setProductDirectory(const std::string& directory);
    /// The product directory joined with ".lib", fixed at the first call.
    static std::string getLibraryDirectory();
    /// The product directory joined with ".tmp", fixed at the first call.
    static std::string getTempDirectory();

    /// The joining rule of every path built here: base taken as a folder (a
    /// final "/" optional, never doubled; "." contributes nothing), name
    /// appended as the last component, no final "/" on the result.
    static std::string join(const std::string& base, const std::string& name);

    // --- Locale file ---

    /// The language code ("en", "pt_BR") read from a serialised Java locale
    /// file, or an empty text when it cannot be read. Never throws.
    static std::string readLocale(const std::string& path);
    /// The same for the file's bytes held in memory. Never throws.
    static std::string parseLocale(const std::string& bytes);

    // --- File operations of the update ---

    /// The whole content, or an empty text when missing or unreadable. Never throws.
    static std::string readFile(const std::string& path);
    /// MD5 of the content as 32 lower-case hexadecimal digits, or an empty
    /// text when the file cannot be opened. Never throws.
    static std::string md5OfFile(const std::string& path);
    /// True when every unpacked file in folder matches its ".MD5" companion.
    /// Companions are deleted as they are read. Throws Poco::Exception when a
    /// file or its companion is missing.
    static bool verifyUnpackedFiles(const std::string& folder, const Poco::Zip::ZipArchive& archive);
    /// The same for the entry names of an archive (folder entries end in "/").
    static bool verifyUnpackedFiles(const std::string& folder, const std::vector<std::string>& names);
    /// Moves every entry of source into destination (created if missing),
    /// replacing files and merging folders. False at the first entry that
    /// fails (logged). Throws Poco::Exception when source cannot be listed or
    /// destination cannot be created.
    static bool moveFiles(const std::string& source, const std::string& destination);
    /// Removes the file, or the folder with everything in it, if it exists.
    /// Throws Poco::Exception when the removal fails.
    static void deleteIfExists(const std::string& path);
    /// True when the nearest existing ancestor of path (path itself when it
    /// exists), with every symbolic link resolved, lies inside folder with its
    /// links resolved. False when folder does not exist. Never throws.
    static bool isReallyInside(const std::string& path, const std::string& folder);
    /// Starts "fatattr +h <absolute path>" without waiting. Never throws.
    static void makeHidden(const std::string& path);
};

} }
