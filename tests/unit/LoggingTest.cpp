#include "support/ProgramDrive.h"
#include "vtutil/LogFileLimit.h"
#include "vtutil/Logging.h"

#include <Poco/AutoPtr.h>
#include <Poco/File.h>
#include <Poco/RegularExpression.h>
#include <Poco/TemporaryFile.h>
#include <Poco/Util/PropertyFileConfiguration.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <algorithm>
#include <vector>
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

namespace {

/// The texts of the lines of a log file, without their date, thread and level.
std::vector<std::string> textsOf(const std::string& log)
{
    std::vector<std::string> texts;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
    {
        const std::size_t text = line.find("] ");
        texts.push_back(text == std::string::npos ? line : line.substr(text + 2));
    }
    return texts;
}

}

TEST(Logging, TheLogFileKeepsToItsSizeAcrossManyStartsAndKeepsEveryLineOfTheRun)
{
    Poco::TemporaryFile folder;
    Poco::File(folder.path()).createDirectories();
    const std::string logFile = folder.path() + "/vantorel_log.log";
    const std::string olderCopy = vt::util::LogFileLimit::olderCopy(logFile);
    const Poco::UInt64 limit = vt::util::LogFileLimit::LIMIT;
    Poco::Logger& logger = Poco::Logger::get("LoggingTest.limit");
    logger.setLevel(Poco::Message::PRIO_INFORMATION);
    // Every line names its start and its place in it: what goes missing shows.
    std::vector<std::string> all;
    const auto runStart = [&](int start, int lines) {
        logger.setChannel(vt::util::createLogChannel(logFile));
        for (int line = 0; line < lines; ++line)
        {
            all.push_back("start " + std::to_string(start) + " line " + std::to_string(line) + std::string(80, '.'));
            logger.information(all.back());
        }
        logger.setChannel(nullptr);
    };

    // About 20 KiB a start, as a trace-level run of a small update writes;
    // the last start alone writes more than the limit.
    const int starts = 300;
    const std::string console = capturingStandardError([&] {
        for (int start = 0; start < starts; ++start)
        {
            const int lines = start + 1 == starts ? 12000 : 200;
            runStart(start, lines);
            const std::string log = vt::test::readWholeFile(logFile);
            const auto logged = textsOf(log);
            // Every line of the run is in the log file, after less than the limit of earlier ones.
            ASSERT_GE(logged.size(), static_cast<std::size_t>(lines)) << "start " << start;
            ASSERT_TRUE(std::equal(all.end() - lines, all.end(), logged.end() - lines)) << "start " << start;
            const std::size_t runBegins = log.rfind('\n', log.find("] " + *(all.end() - lines) + "\n"));
            ASSERT_LT(runBegins == std::string::npos ? 0 : runBegins + 1, limit) << "start " << start;
            if (!Poco::File(olderCopy).exists()) continue;
            // The older copy holds whole lines, within the limit, and ends
            // with the line just before the log file's first.
            const std::string older = vt::test::readWholeFile(olderCopy);
            ASSERT_LE(older.size(), limit) << "start " << start;
            const auto kept = textsOf(older);
            ASSERT_FALSE(kept.empty()) << "start " << start;
            ASSERT_EQ(0u, older.find("20")) << "start " << start;
            const auto firstLogged = std::find(all.begin(), all.end(), logged.front());
            ASSERT_NE(all.begin(), firstLogged) << "start " << start;
            ASSERT_EQ(*(firstLogged - 1), kept.back()) << "start " << start;
            ASSERT_TRUE(std::equal(kept.begin(), kept.end(), firstLogged - kept.size())) << "start " << start;
        }
    });
    EXPECT_EQ(std::string::npos, console.find("Cannot keep the log file small")) << console.substr(0, 300);
    ASSERT_TRUE(Poco::File(olderCopy).exists());

    // The run larger than the limit: the next start keeps its newest lines.
    runStart(starts, 1);
    const std::string older = vt::test::readWholeFile(olderCopy);
    EXPECT_LE(older.size(), limit);
    EXPECT_GT(older.size(), limit - 200);
    const auto kept = textsOf(older);
    EXPECT_TRUE(std::equal(kept.begin(), kept.end(), all.end() - 1 - kept.size()));
    EXPECT_EQ(std::vector<std::string>{all.back()}, textsOf(vt::test::readWholeFile(logFile)));
}
