// Whole runs of the built program, copied into a temporary drive folder, under
// the test's own X server.

#include "support/ChildProcess.h"
#include "support/ProgramDrive.h"
#include "support/XvfbDisplay.h"
#include "support/Xdotool.h"
#include "vtutil/ApplicationInstance.h"

#include <Poco/Environment.h>
#include <Poco/File.h>
#include <Poco/StringTokenizer.h>
#include <Poco/Thread.h>
#include <gtest/gtest.h>

#include <cstdlib>

using vt::test::ChildProcess;
using vt::test::ProgramDrive;
using vt::test::readWholeFile;
using vt::test::runToEnd;
using vt::test::waitForContent;

namespace {

// Bounds for a whole run of the program and, below, for its dialog to appear. Both are upper
// limits to a wait, not fixed pauses.
const int RUN_TIMEOUT_MS = 30000;
const int WINDOW_TIMEOUT_MS = 15000;

// The check comes first because Poco's remove throws when nothing is there. It is called without
// the recursive flag, so it takes a file or an empty folder but not a filled one.
void removeIfExists(const std::string& path)
{
    Poco::File file(path);
    if (file.exists()) file.remove();
}

// GoogleTest builds a new fixture object for each test, so properties, logs and stub records never
// pass from one test to another. Within a test that loops over cases they do, which is why such
// loops clear them or make a drive of their own.
class StartupRun : public ::testing::Test
{
protected:
    void SetUp() override
    {
        vt::test::ensureDisplay();
        // Each test says itself where Java is.
        unsetenv("JAVA_HOME");
        // A folder that exists but holds nothing: as the whole search path it is valid, yet no
        // java can be found in it.
        emptyFolder = drive.file("empty-path");
        Poco::File(emptyFolder).createDirectories();
    }

    /// A search path with nothing but the given folder (and no Java runtime).
    std::map<std::string, std::string> onlyOnPath(const std::string& folder) const
    {
        return {{"PATH", folder}};
    }

    /// The lines of the log that contain text.
    int countLines(const std::string& log, const std::string& text) const
    {
        int count = 0;
        // Empty pieces are kept by the tokenizer, which does no harm as long as text is not empty.
        // A line holding text twice still counts once.
        for (const auto& line : Poco::StringTokenizer(log, "\n"))
        {
            if (line.find(text) != std::string::npos) ++count;
        }
        return count;
    }

    /// How many shown windows have exactly this title.
    int countWindows(const std::string& title) const
    {
        // xdotool takes the name as a regular expression. Without the anchors "Vantorel" would
        // also count a window titled "Vantorel auf Deutsch". The title goes in unescaped, so
        // characters special to a pattern would act as such.
        const auto found = runToEnd("xdotool", {"search", "--onlyvisible", "--name", "^" + title + "$"});
        // xdotool prints one window id a line. Ignoring empty pieces makes "123\n" one window
        // instead of two, and no output zero.
        return static_cast<int>(Poco::StringTokenizer(found.output, "\n", Poco::StringTokenizer::TOK_IGNORE_EMPTY).count());
    }

    ProgramDrive drive;
    std::string emptyFolder;
};

}

// Two stub runtimes record their start in separate folders, so each case can tell which one was
// picked and not just that Java ran. In the first case both are on offer and JAVA_HOME has to win.
TEST_F(StartupRun, LaunchesTheJarWithTheRuntimeFoundThroughJavaHomeOrTheSearchPath)
{
    drive.setProperty("log_level", "7");
    const std::string stub = vt::test::makeStubJava(drive);
    const std::string otherStub = vt::test::makeStubJava(drive, "otherjava");

    const struct
    {
        const char* what;
        std::map<std::string, std::string> env;
        // The stub expected to run; its cwd and args files are read from here.
        std::string recordFolder;
        // The command as the program logs it. From JAVA_HOME it is the value plus "/bin/java", so
        // a final slash shows up as "//bin/java"; from the search path it stays the plain "java".
        std::string executable;
    } cases[] = {
        {"JAVA_HOME", {{"JAVA_HOME", stub}, {"PATH", otherStub + "/bin"}}, stub, stub + "/bin/java"},
        {"JAVA_HOME with a final slash", {{"JAVA_HOME", stub + "/"}, {"PATH", emptyFolder}}, stub,
         stub + "//bin/java"},
        {"search path", {{"PATH", stub + "/bin"}}, stub, "java"},
        {"JAVA_HOME pointing nowhere", {{"JAVA_HOME", drive.file("nowhere")}, {"PATH", otherStub + "/bin"}},
         otherStub, "java"},
    };
    for (const auto& c : cases)
    {
        // The first three cases share a stub, so a cwd file left by one would satisfy the wait of
        // the next.
        removeIfExists(c.recordFolder + "/cwd");
        // Runs append to the log. Lines of an earlier case would otherwise answer the searches
        // below.
        removeIfExists(drive.file("vantorel_log.log"));

        // Started from "/", so the drive's path in the cwd file shows that the program itself set
        // the folder for Java.
        const auto result = runToEnd(drive.programPath(), {}, "/", c.env, RUN_TIMEOUT_MS);
        EXPECT_EQ(0, result.exitCode) << c.what << "\n" << result.output;
        // Waited for, not read at once: the program ends without waiting for the runtime it
        // started, which may still be writing.
        EXPECT_EQ(drive.path() + "\n", waitForContent(c.recordFolder + "/cwd")) << c.what;
        EXPECT_EQ("-jar\n" + drive.libraryPath() + "/vtlauncher.jar\n", waitForContent(c.recordFolder + "/args"))
            << c.what;
        const std::string log = drive.readLog();
        EXPECT_NE(std::string::npos, log.find("[I] Java exe: " + c.executable + "\n")) << c.what << "\n" << log;
        EXPECT_NE(std::string::npos,
                  log.find("[D] Command: " + c.executable + " -jar " + drive.libraryPath() + "/vtlauncher.jar"))
            << c.what;
        EXPECT_EQ(std::string::npos, log.find("Java not installed!")) << c.what;
    }
}

TEST_F(StartupRun, StartsARealJarWithTheRealJavaRuntimeInTheProductDirectory)
{
    drive.installLauncherJar();
    // The Java runtime reads this variable by itself, so headless mode needs no argument from the
    // program.
    std::map<std::string, std::string> env = {{"JAVA_TOOL_OPTIONS", "-Djava.awt.headless=true"}};
    const auto result = runToEnd(drive.programPath(), {}, "/", env, RUN_TIMEOUT_MS);
    ASSERT_EQ(0, result.exitCode) << result.output;

    // The launcher runs on after the bootstrap has ended.
    EXPECT_EQ(drive.path() + "\n", waitForContent(drive.file("launcher_started.txt")));
}

TEST_F(StartupRun, SecondBootstrapEndsAtOnceWithoutAWindow)
{
    drive.setProperty("log_level", "3");
    // The first bootstrap finds no Java and waits in its dialog, holding its port.
    ChildProcess first(drive.programPath(), {}, "/", onlyOnPath(emptyFolder));
    // The dialog is the sign that the first run already holds its port. Starting the second before
    // that would leave open which of the two gets it.
    const std::string window = vt::test::waitForWindow("Vantorel", WINDOW_TIMEOUT_MS);
    ASSERT_FALSE(window.empty()) << first.output();

    const auto second = runToEnd(drive.programPath(), {}, "/", onlyOnPath(emptyFolder), RUN_TIMEOUT_MS);
    EXPECT_EQ(255, second.exitCode) << second.output;
    EXPECT_NE(std::string::npos, second.output.find("[E] Another bootstrap instance is running. Exiting."));
    // The one window is the first run's own dialog.
    EXPECT_EQ(1, countWindows("Vantorel"));

    vt::test::sendKey(window, "Return");
    // Missing Java ends with 0, unlike the 255 of a run refused because of a taken port.
    EXPECT_EQ(0, first.waitFor(RUN_TIMEOUT_MS));
}

// The test process itself takes the port, so the refusal depends on the port alone and not on who
// holds it. No Java is on the path either: a run that got past the port would show its dialog, and
// the window count would not be 0.
TEST_F(StartupRun, BootstrapPortTakenByAnyProgramEndsTheRun)
{
    vt::util::ApplicationInstance other(drive.bootstrapPort());
    ASSERT_TRUE(other.isAcquired());
    const auto result = runToEnd(drive.programPath(), {}, "/", onlyOnPath(emptyFolder), RUN_TIMEOUT_MS);
    EXPECT_EQ(255, result.exitCode) << result.output;
    EXPECT_EQ(0, countWindows("Vantorel"));
}

TEST_F(StartupRun, RunningLauncherIsReportedInTheUsersLanguage)
{
    drive.setProperty("log_level", "3");
    drive.installLocale("de");
    vt::test::writeFile(drive.libraryPath() + "/translations_de.properties",
                        "VANTOREL=Vantorel auf Deutsch\nONE_INSTANCE_HEADING=Vantorel läuft bereits\n");
    // A working runtime is offered, so only the taken launcher port can keep Java from being
    // started.
    const std::string stub = vt::test::makeStubJava(drive);

    for (const char* key : {"Return", "Escape"})
    {
        // The launcher holds its port.
        vt::util::ApplicationInstance launcher(drive.launcherPort());
        // The port is taken anew for each key and given up at the end of the round. Without it the
        // program would go on to launch and no dialog would come.
        ASSERT_TRUE(launcher.isAcquired());

        ChildProcess bootstrap(drive.programPath(), {}, "/", {{"JAVA_HOME", stub}});
        const std::string window = vt::test::waitForWindow("Vantorel auf Deutsch", WINDOW_TIMEOUT_MS);
        ASSERT_FALSE(window.empty()) << key << "\n" << bootstrap.output();
        EXPECT_TRUE(bootstrap.running());

        vt::test::sendKey(window, key);
        EXPECT_EQ(255, bootstrap.waitFor(RUN_TIMEOUT_MS)) << key;
        EXPECT_NE(std::string::npos,
                  bootstrap.output().find("[E] Error: Vantorel application is already running."));
        EXPECT_FALSE(Poco::File(stub + "/cwd").exists()) << "the launcher was started";
    }
}

// The launcher's port is taken just to bring up a dialog, whose title then shows which text was
// chosen. For pt_BR there is neither a pt_BR nor a pt file, so English is used; de_DE finds no
// de_DE file and takes de.
TEST_F(StartupRun, TextsComeFromTheLanguageAloneThenEnglishWhenTheExactFileIsMissing)
{
    const std::string stub = vt::test::makeStubJava(drive);
    const std::string german = "VANTOREL=Vantorel auf Deutsch\nONE_INSTANCE_HEADING=Vantorel läuft bereits\n";
    const std::string germanWithoutTitle = "ONE_INSTANCE_HEADING=Vantorel läuft bereits\n";
    const struct
    {
        const char* locale;
        // A reference to one of the two strings above, which outlive the cases.
        const std::string& germanTexts;
        const char* title;
        // The language of the file reported as used. It can differ from that of the title: in the
        // last case the file is "de" while the title comes from English.
        const char* used;
    } cases[] = {
        {"en_US", german, "Vantorel in English", "en"},
        {"de_DE", german, "Vantorel auf Deutsch", "de"},
        {"pt_BR", german, "Vantorel in English", "en"},
        {"fr_FR", german, "Vantorel in English", "en"},
        {"de", german, "Vantorel auf Deutsch", "de"},
        // A key the file used lacks is shown in English, not as the key.
        {"de_DE", germanWithoutTitle, "Vantorel in English", "de"},
    };
    for (const auto& c : cases)
    {
        ProgramDrive localised;
        localised.setProperty("log_level", "6");
        localised.installLocale(c.locale);
        vt::test::writeFile(localised.libraryPath() + "/translations_en.properties", "VANTOREL=Vantorel in English\n");
        vt::test::writeFile(localised.libraryPath() + "/translations_de.properties", c.germanTexts);
        vt::util::ApplicationInstance launcher(localised.launcherPort());
        ASSERT_TRUE(launcher.isAcquired());

        ChildProcess bootstrap(localised.programPath(), {}, "/", {{"JAVA_HOME", stub}});
        const std::string window = vt::test::waitForWindow(c.title, WINDOW_TIMEOUT_MS);
        ASSERT_FALSE(window.empty()) << c.locale << "\n" << bootstrap.output();
        vt::test::sendKey(window, "Return");
        EXPECT_EQ(255, bootstrap.waitFor(RUN_TIMEOUT_MS)) << c.locale;
        const std::string output = bootstrap.output();
        const std::string library = localised.libraryPath() + "/";
        // The exact locale's file is named first even when it does not exist, as with
        // translations_de_DE.properties. The space before the line break belongs to the message.
        EXPECT_NE(std::string::npos,
                  output.find("[I] Loading text file " + library + "translations_" + c.locale + ".properties \n"))
            << c.locale << "\n" << output;
        EXPECT_NE(std::string::npos,
                  output.find("[I] Texts shown from " + library + "translations_" + c.used + ".properties\n"))
            << c.locale << "\n" << output;
    }
}

TEST_F(StartupRun, NoJavaRuntimeIsLoggedAndShownAndStillEndsWithZero)
{
    // The default log level admits the fatal line alone.
    ChildProcess bootstrap(drive.programPath(), {}, "/", onlyOnPath(emptyFolder));
    const std::string window = vt::test::waitForWindow("Vantorel", WINDOW_TIMEOUT_MS);
    ASSERT_FALSE(window.empty()) << bootstrap.output();

    vt::test::sendKey(window, "Return");
    EXPECT_EQ(0, bootstrap.waitFor(RUN_TIMEOUT_MS));
    const std::string log = drive.readLog();
    EXPECT_EQ(1, countLines(log, "[F] Java not installed!")) << log;
    // The level stands in brackets after a space, so " [" matches a line of whichever level.
    EXPECT_EQ(1, countLines(log, " [")) << "only the fatal line is admitted:\n" << log;
}

TEST_F(StartupRun, ProductDirectoryIsTheSameWhateverTheProgramWasCalled)
{
    drive.setProperty("log_level", "6");
    const std::string stub = vt::test::makeStubJava(drive);

    // A folder that is not the drive, with its own configuration (free ports).
    ProgramDrive elsewhere;
    elsewhere.setProperty("log_level", "6");
    const struct
    {
        const char* what;
        std::string command;
        std::map<std::string, std::string> env;
        // Serves twice: the folder the run starts in and the product directory it must report.
        std::string workingDirectory;
    } cases[] = {
        {"absolute path", drive.programPath(), {{"JAVA_HOME", stub}}, drive.path()},
        {"relative path", std::string("./") + ProgramDrive::PROGRAM_NAME, {{"JAVA_HOME", stub}}, drive.path()},
        {"bare name on the search path", ProgramDrive::PROGRAM_NAME,
         {{"JAVA_HOME", stub}, {"PATH", drive.path() + ":/usr/bin:/bin"}}, drive.path()},
        // The bare name is made absolute against the working directory, not looked up.
        {"bare name from another folder", ProgramDrive::PROGRAM_NAME,
         {{"JAVA_HOME", stub}, {"PATH", drive.path() + ":/usr/bin:/bin"}}, elsewhere.path()},
    };
    for (const auto& c : cases)
    {
        // Three cases expect the same folder, so an old record would hide a run that never started
        // Java.
        removeIfExists(stub + "/cwd");
        const auto result = runToEnd(c.command, {}, c.workingDirectory, c.env, RUN_TIMEOUT_MS);
        EXPECT_EQ(0, result.exitCode) << c.what << "\n" << result.output;
        EXPECT_NE(std::string::npos, result.output.find("[I] Vantorel directory: " + c.workingDirectory + "/\n"))
            << c.what << "\n" << result.output;
        EXPECT_EQ(c.workingDirectory + "\n", waitForContent(stub + "/cwd")) << c.what;
    }
    // Three runs appended to one log file, each starting with the product directory and the version.
    const std::string log = drive.readLog();
    // Three of the four cases run in the drive; the fourth has the other folder as its product
    // directory and is not counted here.
    EXPECT_EQ(3, countLines(log, "[I] Vantorel directory: " + drive.path() + "/")) << log;
    EXPECT_EQ(3, countLines(log, "[I] Bootstrap 3.0.1|")) << log;
}

TEST_F(StartupRun, FolderInPlaceOfAPropertiesFileIsTreatedAsUnreadable)
{
    const std::string stub = vt::test::makeStubJava(drive);
    const struct
    {
        const char* what;
        std::string path;
        // The start of the expected error line, completed with the path. Empty means that no line
        // is asked for and only the normal end of the run is checked.
        const char* logLine;
    } cases[] = {
        // The configuration file as a folder is left to the unit tests: without
        // it the guards would take the product's real ports.
        {"translation", drive.libraryPath() + "/translations_en.properties", "[E] Error: Loading text file "},
        {"locale", drive.libraryPath() + "/locale", ""},
    };
    for (const auto& c : cases)
    {
        ProgramDrive folderDrive;
        folderDrive.setProperty("log_level", "8");
        // The cases name paths in the fixture's drive. Cutting off its library folder leaves, for
        // example, "/translations_en.properties", which is put behind this case's own library
        // folder.
        const std::string path = folderDrive.libraryPath() + c.path.substr(drive.libraryPath().size());
        // A file of that name has to make way before a folder can take its place.
        removeIfExists(path);
        Poco::File(path).createDirectories();

        // A hang here used to be endless, at full CPU.
        const auto result = runToEnd(folderDrive.programPath(), {}, "/", {{"JAVA_HOME", stub}}, RUN_TIMEOUT_MS);
        EXPECT_EQ(0, result.exitCode) << c.what << "\n" << result.output;
        if (*c.logLine)
        {
            // The quoted line ends with the path; the reason has a debug line of its own.
            EXPECT_NE(std::string::npos, result.output.find(std::string(c.logLine) + path + "\n"))
                << c.what << "\n" << result.output;
            EXPECT_NE(std::string::npos, result.output.find("[D] The translation file could not be loaded: "))
                << c.what << "\n" << result.output;
        }
    }
}
