#pragma once

#include <map>
#include <string>

namespace vt { namespace test {

/// A drive folder in a temporary directory, holding a copy of the built
/// bootstrap and a ".lib" folder whose configuration file sets free ports for
/// both guards and turns the automatic update off. Removed when this goes.
class ProgramDrive
{
public:
    ProgramDrive();
    ~ProgramDrive();

    ProgramDrive(const ProgramDrive&) = delete;
    ProgramDrive& operator=(const ProgramDrive&) = delete;

    /// The drive folder, without a final "/".
    const std::string& path() const { return root; }
    /// The program file in the drive folder.
    std::string programPath() const { return root + "/" + PROGRAM_NAME; }
    /// The ".lib" folder.
    std::string libraryPath() const { return root + "/.lib"; }
    /// A path inside the drive folder.
    std::string file(const std::string& relative) const { return root + "/" + relative; }

    /// Sets a configuration key and rewrites the configuration file.
    void setProperty(const std::string& key, const std::string& value);
    /// The configuration file's content as last written.
    const std::map<std::string, std::string>& properties() const { return config; }
    /// The bootstrap's and the launcher's guard ports in the configuration file.
    int bootstrapPort() const;
    int launcherPort() const;

    /// Copies the English and German translation files into ".lib".
    void installTranslations();
    /// Copies a locale file written by a real Java runtime ("pt_BR", "de", "en") as ".lib/locale".
    void installLocale(const std::string& name);
    /// Copies the stand-in launcher jar as ".lib/vtlauncher.jar".
    void installLauncherJar();

    /// The log file's content, empty when there is none.
    std::string readLog() const;

    static constexpr const char* PROGRAM_NAME = "vtbootstrap";

private:
    void writeProperties();

    std::string root;
    std::map<std::string, std::string> config;
};

/// The program file the drives get: the build's own, or the one named by the
/// environment variable VT_BOOTSTRAP_UNDER_TEST (a build with another sanitizer).
std::string programUnderTest();

/// Writes text to a file, replacing it. Throws Poco::Exception.
void writeFile(const std::string& path, const std::string& text);
/// The whole content of a file, empty when it is missing.
std::string readWholeFile(const std::string& path);
/// The file's content once it has some, or empty after timeoutMs: for files
/// that a program started by the bootstrap writes on its own time.
std::string waitForContent(const std::string& path, int timeoutMs = 30000);
/// Makes a folder of stub programs: "java" answers "-version" with exit code
/// 0 and, when run otherwise, records its working directory in "<folder>/cwd"
/// and its arguments, one per line, in "<folder>/args". Answers the folder,
/// which holds the stub as "bin/java" (for JAVA_HOME) and is removed with the drive.
std::string makeStubJava(const ProgramDrive& drive, const std::string& name = "stubjava");

} }
