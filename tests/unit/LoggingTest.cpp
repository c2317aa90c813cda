/*
 * Checks how the log level and file name are read from a configuration, and that log lines reach
 * the console and the file in one format. Configurations are parsed from text in memory, and
 * console output is caught by pointing standard error at a temporary file while a callable runs.
 * Loggers live in Poco's process-wide registry, so each logging test uses its own name and takes
 * the channel off at the end.
 */
#include "support/ProgramDrive.h"
#include "vtutil/Logging.h"

#include <Poco/AutoPtr.h>
#include <Poco/File.h>
#include <Poco/RegularExpression.h>
#include <Poco/TemporaryFile.h>
#include <Poco/Util/PropertyFileConfiguration.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sstream>
#include <unistd.h>

namespace {

Poco::AutoPtr<Poco::Util::PropertyFileConfiguration> configFrom(const std::string& text)
{
    std::istringstream in(text);
    // The configuration is loaded in its constructor, so the local stream may go away; the AutoPtr
    // takes over the new object's first reference.
    return new Poco::Util::PropertyFileConfiguration(in);
}

// Runs body with the standard error stream sent to a file, and answers what was written there.
template <typename Body>
std::string capturingStandardError(Body body)
{
    Poco::TemporaryFile captured;
    const int saved = dup(STDERR_FILENO);
    const int fd = open(captured.path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Descriptor 2 now refers to the file by itself, so fd can be closed; saved keeps the real
    // stream for the way back.
    dup2(fd, STDERR_FILENO);
    close(fd);
    body();
    // Text still buffered must be flushed before the switch back, or it would land on the real
    // standard error.
    fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    return vt::test::readWholeFile(captured.path());
}

}

TEST(Logging, LevelIsClampedAndFallsBackToFatalOnly)
{
    // Levels run from 1 to 8: -3 is raised to 1, 100 is lowered to 8, hexadecimal 0x7 counts as 7,
    // and a missing or non-numeric value gives 1.
    const struct
    {
        const char* properties;
        int level;
    } cases[] = {
        {"", 1}, {"log_level=0", 1}, {"log_level=-3", 1}, {"log_level=1", 1}, {"log_level=6", 6},
        {"log_level=8", 8}, {"log_level=100", 8}, {"log_level=0x7", 7}, {"log_level=lots", 1},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.level, vt::util::logLevelFrom(*configFrom(c.properties))) << c.properties;
    }
}

TEST(Logging, FileNameIsTakenLiterallyInTheProductDirectory)
{
    EXPECT_EQ("/media/drive/vantorel_log.log", vt::util::logFilePath(*configFrom(""), "/media/drive"));
    EXPECT_EQ("/media/drive//run%d %s.log",
              vt::util::logFilePath(*configFrom("java.util.logging.FileHandler.pattern=run%d %s.log"),
                                    "/media/drive/"));
}

TEST(Logging, LinesGoToConsoleAndFileAlikeAndAppend)
{
    Poco::TemporaryFile logFile;
    Poco::Logger& logger = Poco::Logger::get("LoggingTest.append");
    logger.setLevel(Poco::Message::PRIO_INFORMATION);

    const std::string console = capturingStandardError([&] {
        logger.setChannel(vt::util::createLogChannel(logFile.path()));
        logger.information("first run");
        logger.debug("not admitted");
        // A second run of the program opens the same file again.
        logger.setChannel(vt::util::createLogChannel(logFile.path()));
        logger.error("second run");
    });

    const std::string file = vt::test::readWholeFile(logFile.path());
    EXPECT_EQ(console, file);
    // With RE_DOLLAR_ENDONLY the final $ matches only at the very end; without it an extra newline
    // after the second line would still pass.
    const Poco::RegularExpression lines("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d 0 \\[I\\] first run\n"
                                        "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d 0 \\[E\\] second run\n$",
                                        Poco::RegularExpression::RE_DOLLAR_ENDONLY);
    EXPECT_TRUE(lines.match(file)) << file;
    logger.setChannel(nullptr);
}

TEST(Logging, UnwritableLogFileLeavesTheConsoleAndNeverThrows)
{
    // A path below a regular file cannot be created, even by root.
    Poco::TemporaryFile notAFolder;
    vt::test::writeFile(notAFolder.path(), "x");
    Poco::Logger& logger = Poco::Logger::get("LoggingTest.unwritable");
    logger.setLevel(Poco::Message::PRIO_INFORMATION);

    const std::string console = capturingStandardError([&] {
        logger.setChannel(vt::util::createLogChannel(notAFolder.path() + "/vantorel_log.log"));
        EXPECT_NO_THROW(logger.information("one"));
        EXPECT_NO_THROW(logger.information("two"));
    });
    EXPECT_NE(std::string::npos, console.find("[I] one\n"));
    EXPECT_NE(std::string::npos, console.find("[I] two\n"));
    logger.setChannel(nullptr);
}
