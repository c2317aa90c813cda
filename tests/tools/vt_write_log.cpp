// Turns a block device's write log (qemu's blklogwrites, dm-log-writes
// layout; see support/WriteLog.h) into the drive states a power cut can leave.
//
//   vt_write_log summary LOG
//   vt_write_log states LOG [--prefix-every N] [--shuffles R] [--seed S] [--limit-per-kind M] [--distinct]
//   vt_write_log apply LOG BASE OUT STATE
//   vt_write_log last-write LOG STATE
//
// summary prints "entries N", "counted N" (the super block's count), "writes N",
// "flushes N", "fua N", "discards N", "marks N", then one line per epoch:
// "epoch K writes N first I last J" (write numbers, 1-based; "-" for an empty epoch).
// states prints one state a line: flush:K, prefix:N, shuffle:E:SEED:C.
// apply writes OUT: BASE with the state's writes. last-write prints the number
// of the last write the state holds (0: none).
// Exit status 0, or 2 with a message on stderr for a bad command line, a
// damaged log, a state the log does not have or a file that cannot be used.

#include "support/WriteLog.h"

#include <charconv>
#include <cstdint>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

using vt::test::CutState;
using vt::test::CutStateOptions;
using vt::test::WriteLog;
using vt::test::WriteLogError;

namespace {

const char* const USAGE = "usage: vt_write_log summary LOG\n"
                          "       vt_write_log states LOG [--prefix-every N] [--shuffles R] [--seed S] [--distinct]"
                          " [--limit-per-kind M]\n"
                          "       vt_write_log apply LOG BASE OUT STATE\n"
                          "       vt_write_log last-write LOG STATE\n";

struct UsageError : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

std::uint64_t optionNumber(const std::string& option, const std::string& text)
{
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    const auto result = std::from_chars(text.data(), end, value);
    if (text.empty() || result.ec != std::errc() || result.ptr != end)
        throw UsageError(option + " wants a decimal number, not \"" + text + "\"");
    return value;
}

void summary(const WriteLog& log)
{
    std::size_t fua = 0, discards = 0, marks = 0;
    for (const auto& write : log.writes())
    {
        fua += write.fua;
        discards += write.discard;
    }
    for (const auto& entry : log.entries()) marks += (entry.flags & vt::test::LOG_MARK) != 0;
    std::cout << "entries " << log.entries().size() << "\ncounted " << log.countedEntries() << "\nwrites "
              << log.writes().size() << "\nflushes " << log.flushes().size() << "\nfua " << fua << "\ndiscards "
              << discards << "\nmarks " << marks << "\n";
    for (std::size_t k = 0; k < log.epochCount(); ++k)
    {
        const auto epoch = log.epoch(k);
        std::cout << "epoch " << k << " writes " << epoch.count;
        if (epoch.count == 0)
            std::cout << " first - last -\n";
        else
            std::cout << " first " << epoch.first + 1 << " last " << epoch.first + epoch.count << "\n";
    }
}

int run(const std::vector<std::string>& args)
{
    if (args.empty()) throw UsageError("no command");
    const std::string& command = args[0];
    if (command == "summary" && args.size() == 2)
    {
        summary(WriteLog(args[1]));
        return 0;
    }
    if (command == "states" && args.size() >= 2)
    {
        CutStateOptions options;
        for (std::size_t i = 2; i < args.size(); i += 2)
        {
            const std::string& option = args[i];
            if (option == "--distinct")
            {
                options.distinct = true;
                --i;
                continue;
            }
            if (i + 1 >= args.size()) throw UsageError("missing value for " + option);
            const std::uint64_t value = optionNumber(option, args[i + 1]);
            if (option == "--prefix-every" && value > 0)
                options.prefixEvery = value;
            else if (option == "--shuffles")
                options.shufflesPerEpoch = value;
            else if (option == "--seed")
                options.seed = value;
            else if (option == "--limit-per-kind" && value > 0)
                options.limitPerKind = value;
            else if (option == "--prefix-every" || option == "--limit-per-kind")
                throw UsageError(option + " must be at least 1");
            else
                throw UsageError("unknown option " + option);
        }
        const WriteLog log(args[1]);
        std::string out;
        for (const CutState& state : vt::test::cutStates(log, options)) out += state.text() + "\n";
        std::cout << out;
        return 0;
    }
    if (command == "apply" && args.size() == 5)
    {
        const CutState state = CutState::parse(args[4]);
        const WriteLog log(args[1]);
        vt::test::buildState(log, vt::test::writesOf(log, state), args[2], args[3]);
        return 0;
    }
    if (command == "last-write" && args.size() == 3)
    {
        const CutState state = CutState::parse(args[2]);
        const WriteLog log(args[1]);
        const auto writes = vt::test::writesOf(log, state);
        std::cout << (writes.empty() ? 0 : writes.back() + 1) << "\n";
        return 0;
    }
    throw UsageError("bad command line");
}

}

int main(int argc, char** argv)
{
    try
    {
        return run(std::vector<std::string>(argv + 1, argv + argc));
    }
    catch (const UsageError& error)
    {
        std::cerr << "vt_write_log: " << error.what() << "\n" << USAGE;
    }
    catch (const std::exception& error)
    {
        std::cerr << "vt_write_log: " << error.what() << "\n";
    }
    return 2;
}
