#include "support/ProgramDrive.h"

#include "support/BuildPaths.h"
#include "support/FreePort.h"
#include "support/WaitUntil.h"

#include <Poco/File.h>
#include <Poco/FileStream.h>
#include <Poco/Path.h>
#include <Poco/StreamCopier.h>
#include <Poco/TemporaryFile.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vt { namespace test {

std::string programUnderTest()
{
    const char* other = std::getenv("VT_BOOTSTRAP_UNDER_TEST");
    // A variable that is set but empty counts as unset.
    return other && *other ? other : builtBootstrap();
}

ProgramDrive::ProgramDrive()
{
    root = Poco::TemporaryFile::tempName();
    // tempName() gives a name without making anything; this call makes the root along with .lib,
    // and the copy below needs it.
    Poco::File(root + "/.lib").createDirectories();
    Poco::File(programUnderTest()).copyTo(programPath());
    config["bs_instance_socket"] = std::to_string(freePort());
    config["vt_instance_socket"] = std::to_string(freePort());
    config["auto_update"] = "false";
    writeProperties();
}

ProgramDrive::~ProgramDrive()
{
    try
    {
        Poco::File(root).remove(true);
    }
    catch (...)
    {
    }
}

void ProgramDrive::setProperty(const std::string& key, const std::string& value)
{
    config[key] = value;
    writeProperties();
}

int ProgramDrive::bootstrapPort() const
{
    // Throws when setProperty has put something that is not a number under the key.
    return std::stoi(config.at("bs_instance_socket"));
}

int ProgramDrive::launcherPort() const
{
    return std::stoi(config.at("vt_instance_socket"));
}

void ProgramDrive::writeProperties()
{
    std::string text;
    for (const auto& [key, value] : config) text += key + "=" + value + "\n";
    writeFile(libraryPath() + "/vantorel.properties", text);
}

void ProgramDrive::installTranslations()
{
    for (const char* name : {"translations_en.properties", "translations_de.properties"})
    {
        Poco::File(sourceDir() + "/demo/translations/" + name).copyTo(libraryPath() + "/" + name);
    }
}

void ProgramDrive::installLocale(const std::string& name)
{
    Poco::File(demoDir() + "/locales/locale_" + name).copyTo(libraryPath() + "/locale");
}

void ProgramDrive::installLauncherJar()
{
    Poco::File(demoDir() + "/vtlauncher.jar").copyTo(libraryPath() + "/vtlauncher.jar");
}

std::string ProgramDrive::readLog() const
{
    return readWholeFile(file("vantorel_log.log"));
}

void writeFile(const std::string& path, const std::string& text)
{
    Poco::FileOutputStream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
}

std::string readWholeFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return "";
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string waitForContent(const std::string& path, int timeoutMs)
{
    std::string content;
    // The first read that finds any byte ends the wait, so a file still being written may come
    // back in part.
    waitUntil([&] { return !(content = readWholeFile(path)).empty(); }, timeoutMs);
    return content;
}

std::string makeStubJava(const ProgramDrive& drive, const std::string& name)
{
    const std::string folder = drive.file(name);
    Poco::File(folder + "/bin").createDirectories();
    const std::string stub = folder + "/bin/java";
    // The -version branch exits before the two records are written, so a version probe leaves cwd
    // and args as they were.
    writeFile(stub,
              "#!/bin/sh\n"
              "if [ \"$1\" = \"-version\" ]; then echo 'stub java version \"17\"' >&2; exit 0; fi\n"
              "pwd > '" + folder + "/cwd'\n"
              "printf '%s\\n' \"$@\" > '" + folder + "/args'\n");
    Poco::File(stub).setExecutable(true);
    return folder;
}

} }
