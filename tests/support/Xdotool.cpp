/*
 * Works the windows of the X display by starting the xdotool program anew for each action and
 * reading its exit code and printed text. The lookups by title and by id share one search for
 * shown windows, and the two waits repeat that search until it gives the wanted answer or the time
 * is up. No state is kept between calls; callers carry the window id from one to the next.
 */
#include "support/Xdotool.h"

#include "support/ChildProcess.h"
#include "support/WaitUntil.h"

#include <Poco/NumberParser.h>
#include <Poco/StringTokenizer.h>

#include <map>

namespace vt { namespace test {

namespace {

// Bounds a single xdotool run; the timeoutMs of the waits is a separate limit.
const int COMMAND_TIMEOUT_MS = 10000;
/// Each look runs xdotool.
const int WINDOW_POLL_MS = 50;

RunResult xdotool(const std::vector<std::string>& args)
{
    return runToEnd("xdotool", args, "", {}, COMMAND_TIMEOUT_MS);
}

/// The ids of the shown windows whose title matches the pattern.
std::vector<std::string> visibleWindows(const std::string& titlePattern)
{
    const RunResult result = xdotool({"search", "--onlyvisible", "--name", titlePattern});
    std::vector<std::string> ids;
    // A failed run counts as no windows, so waitForWindow keeps polling.
    if (result.exitCode != 0) return ids;
    Poco::StringTokenizer lines(result.output, "\n", Poco::StringTokenizer::TOK_TRIM | Poco::StringTokenizer::TOK_IGNORE_EMPTY);
    for (const std::string& line : lines)
    {
        unsigned value = 0;
        // Parsing only filters out lines that are not numbers; the id stays text, as printed.
        if (Poco::NumberParser::tryParseUnsigned(line, value)) ids.push_back(line);
    }
    return ids;
}

}

std::string waitForWindow(const std::string& title, int timeoutMs)
{
    // Carries the id out of the lambda and stays empty on a timeout, so waitUntil's own answer is
    // not needed.
    std::string found;
    waitUntil(
        [&] {
            const std::vector<std::string> ids = visibleWindows(title);
            if (!ids.empty()) found = ids.front();
            return !found.empty();
        },
        timeoutMs, WINDOW_POLL_MS);
    return found;
}

bool windowExists(const std::string& windowId)
{
    // An empty pattern matches every title.
    for (const std::string& id : visibleWindows(""))
    {
        // Compared as text, so windowId must be written as the search prints it, in decimal
        // without leading zeros.
        if (id == windowId) return true;
    }
    return false;
}

bool waitForWindowGone(const std::string& windowId, int timeoutMs)
{
    return waitUntil([&] { return !windowExists(windowId); }, timeoutMs, WINDOW_POLL_MS);
}

void sendKey(const std::string& windowId, const std::string& key)
{
    xdotool({"key", "--window", windowId, key});
}

std::optional<WindowGeometry> geometry(const std::string& windowId)
{
    const RunResult result = xdotool({"getwindowgeometry", "--shell", windowId});
    if (result.exitCode != 0) return std::nullopt;
    // Lines such as "X=240"; other output (warnings) is skipped.
    std::map<std::string, int> values;
    Poco::StringTokenizer lines(result.output, "\n", Poco::StringTokenizer::TOK_TRIM | Poco::StringTokenizer::TOK_IGNORE_EMPTY);
    for (const std::string& line : lines)
    {
        const auto equals = line.find('=');
        int value = 0;
        if (equals != std::string::npos && Poco::NumberParser::tryParse(line.substr(equals + 1), value))
        {
            values[line.substr(0, equals)] = value;
        }
    }
    for (const char* key : {"X", "Y", "WIDTH", "HEIGHT"})
    {
        // Without this check, operator[] below would turn a missing value into 0.
        if (values.count(key) == 0) return std::nullopt;
    }
    return WindowGeometry{values["X"], values["Y"], values["WIDTH"], values["HEIGHT"]};
}

void clickAt(int x, int y)
{
    // One run does both steps in order, so the click follows the move.
    xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", "1"});
}

} }
