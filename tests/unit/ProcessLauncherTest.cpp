/*
 * Starts real programs through ProcessLauncher and checks what the caller gets back: an exit code,
 * a signal, a timeout, or an exception when the program cannot start. Each child that does start
 * is collected by wait or waitAtMost within its own test.
 */
#include "vtutil/ProcessLauncher.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/TemporaryFile.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

using vt::util::ProcessLauncher;

namespace {

std::string readAll(const std::string& path)
{
    // A file that cannot be opened reads as an empty string, so the comparisons in the test fail.
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}

TEST(ProcessLauncher, ChildRunsInTheGivenFolderAndKeepsOnlyStandardDescriptors)
{
    Poco::TemporaryFile folder;
    folder.createDirectories();
    // A descriptor of ours without close-on-exec: the child must not get it.
    // A high number, clear of the descriptors the shell and ls open themselves.
    const int opened = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(opened, 0);
    // dup2 leaves close-on-exec off on the copy, so 200 would be inherited unless the launcher
    // prevents it.
    const int inheritable = ::dup2(opened, 200);
    ::close(opened);
    ASSERT_EQ(200, inheritable);

    const std::string report = folder.path() + "/report";
    const pid_t child = ProcessLauncher::start(
        "sh", {"-c", "pwd > report; ls /proc/self/fd | sort -n | tr '\\n' ' ' >> report"}, folder.path());
    EXPECT_EQ(0, ProcessLauncher::wait(child));
    ::close(inheritable);

    std::istringstream lines(readAll(report));
    std::string directory, descriptors;
    std::getline(lines, directory);
    std::getline(lines, descriptors);
    EXPECT_EQ(Poco::File(folder.path()).path(), directory);
    // The spaces make the match a whole number; without them 200 would also be found inside 1200.
    EXPECT_EQ(std::string::npos, (" " + descriptors).find(" " + std::to_string(inheritable) + " "))
        << descriptors;
}

TEST(ProcessLauncher, ExitCodesAndSignalsAreAnswered)
{
    EXPECT_EQ(0, ProcessLauncher::wait(ProcessLauncher::start("true", {})));
    EXPECT_EQ(3, ProcessLauncher::wait(ProcessLauncher::start("sh", {"-c", "exit 3"})));
    // A child ended by a signal answers 128 plus the signal number, here 137, as shells do.
    EXPECT_EQ(128 + 9, ProcessLauncher::wait(ProcessLauncher::start("sh", {"-c", "kill -9 $$"})));
}

TEST(ProcessLauncher, BoundedWaitAnswersExitCodesAndKillsAProgramThatDoesNotEnd)
{
    EXPECT_EQ(3, ProcessLauncher::waitAtMost(ProcessLauncher::start("sh", {"-c", "exit 3"}), 60000));

    // A thousand seconds is far beyond the 100 ms bound, so the program cannot end by itself
    // first.
    const pid_t hanging = ProcessLauncher::start("sleep", {"1000"});
    EXPECT_THROW(ProcessLauncher::waitAtMost(hanging, 100), Poco::TimeoutException);
    // Killed and collected: the process id names no process any more.
    EXPECT_EQ(-1, ::kill(hanging, 0));
    EXPECT_EQ(ESRCH, errno);
}

TEST(ProcessLauncher, ProgramThatCannotStartThrows)
{
    EXPECT_THROW(ProcessLauncher::start("vt-no-such-program", {}), vt::util::ProgramNotStartedException);
    EXPECT_THROW(ProcessLauncher::start("true", {}, "/vt/no/such/folder"), vt::util::ProgramNotStartedException);
}
