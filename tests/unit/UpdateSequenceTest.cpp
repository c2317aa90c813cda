/*
 * Pins the rule that a signed descriptor may not be older than the newest one already used.
 * UpdateSequence::of and withSequence read and write the number as a line of the descriptor text,
 * and next picks a new one from the clock. The guard's admit then compares a descriptor's
 * signedSequence with the higher of a built-in minimum and the number kept in two files of the
 * library folder, and empties the entries of one it refuses. An accepted number is written to both
 * files, so later guards on the same folder start from it.
 */
#include "vtupdater/descriptor/UpdateSequence.h"

#include "support/LogCapture.h"
#include "support/ProductFolder.h"
#include "support/TestPackages.h"
#include "vtutil/FileTools.h"

#include <Poco/Exception.h>
#include <Poco/File.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

using vt::updater::UpdateInfo;
using vt::updater::UpdateSequence;

namespace {

// Ends without a line feed so that each test can choose the line ending itself.
const std::string LINE = "game.zip:0123456789abcdef0123456789abcdef:game.jar:fedcba9876543210fedcba9876543210:game:1234::false";
const std::string REFUSAL = "Update descriptor not used: ";
// In seconds, the unit of the clock-based sequence numbers.
const Poco::Int64 DAY = 24 * 3600;

/// A drive's library folder and the sequence kept in it.
class UpdateSequenceTest : public ::testing::Test
{
protected:
    /// A descriptor as a keyed program reads it: verified, with this sequence.
    static UpdateInfo* signedWith(Poco::UInt64 sequence)
    {
        auto* info = new UpdateInfo;
        info->addEntry(LINE);
        info->signedSequence = sequence;
        return info;
    }

    /// Whether the descriptor comes through with its entry.
    bool admitted(UpdateSequence& guard, UpdateInfo* read, UpdateSequence::Read which = UpdateSequence::Read::Check)
    {
        return !guard.admit(read, which, files)->entries.empty();
    }

    std::string stateFile() const { return paths.libraryDir + "/vtupdate.sequence"; }
    std::string copyFile() const { return paths.libraryDir + "/vtupdate.sequence.2"; }
    /// The stored number, when both copies agree on it.
    std::string stored() const
    {
        const std::string first = vt::util::FileTools::readFile(stateFile());
        return first == vt::util::FileTools::readFile(copyFile()) ? first : "copies differ";
    }

    // Declared before paths, which is initialised from it; members are built in the order of their
    // declaration.
    vt::test::ProductFolder productFolder;
    const vt::util::ProductPaths paths = productFolder.paths();
    vt::util::FileOperations files;
    // With no earlier number to exceed, next gives the clock time. Tests then use offsets from
    // now, so their results do not depend on the date of the run.
    const Poco::UInt64 now = UpdateSequence::next(0);
};

}

TEST(UpdateSequenceLine, OnlyAnExactLineCarriesTheSequence)
{
    const struct
    {
        std::string descriptor;
        Poco::UInt64 sequence;
    } cases[] = {
        {LINE + "\n", 0},
        {"", 0},
        {LINE + "\nvtupdate-sequence 1800000000\n", 1800000000},
        {"vtupdate-sequence 42", 42},
        {"vtupdate-sequence 42\r\n" + LINE + "\r\n", 42},
        {"vtupdate-sequence 7\nvtupdate-sequence 9\n", 7},
        {" vtupdate-sequence 42\n", 0},
        {"vtupdate-sequence 42 \n", 0},
        {"vtupdate-sequence  42\n", 0},
        {"vtupdate-sequence +42\n", 0},
        {"vtupdate-sequence -42\n", 0},
        {"vtupdate-sequence 0x2a\n", 0},
        {"vtupdate-sequence\n", 0},
        {"vtupdate-sequence 99999999999999999999999\n", 0},
        {"VTUPDATE-SEQUENCE 42\n", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(c.sequence, UpdateSequence::of(c.descriptor)) << c.descriptor;
}

TEST(UpdateSequenceLine, IsSetInPlaceOrAddedAndReadersSkipIt)
{
    const struct
    {
        std::string before;
        std::string after;
    } cases[] = {
        {LINE + "\n", LINE + "\nvtupdate-sequence 5\n"},
        {LINE, LINE + "\nvtupdate-sequence 5\n"},
        {"", "vtupdate-sequence 5\n"},
        {"vtupdate-sequence 3\n" + LINE + "\n", "vtupdate-sequence 5\n" + LINE + "\n"},
        {"vtupdate-sequence 3\r\n" + LINE + "\r\n", "vtupdate-sequence 5\r\n" + LINE + "\r\n"},
    };
    for (const auto& c : cases)
    {
        const std::string after = UpdateSequence::withSequence(c.before, 5);
        EXPECT_EQ(c.after, after) << c.before;
        std::istringstream text(after);
        const std::unique_ptr<UpdateInfo> info(UpdateInfo::read(text));
        // The sequence line has no colons and so is no entry: the count stays at one, or at zero
        // for the empty descriptor.
        EXPECT_EQ(c.before.empty() ? 0u : 1u, info->entries.size()) << c.before;
    }
    // A clock-time sequence, unless the last one was ahead of the clock.
    EXPECT_LT(Poco::UInt64(1700000000), UpdateSequence::next(12));
    // The result must exceed the last number even when the clock is behind it: 4000000000 gives
    // 4000000001, not the present time.
    EXPECT_EQ(Poco::UInt64(4000000001), UpdateSequence::next(4000000000));
}

TEST_F(UpdateSequenceTest, TheHighestUsedIsKeptAndNothingOlderIsUsed)
{
    UpdateSequence guard(paths.libraryDir, 0);
    vt::test::LogCapture log;

    EXPECT_TRUE(admitted(guard, signedWith(now)));
    EXPECT_EQ(std::to_string(now) + "\n", stored());

    // A new start of the program.
    UpdateSequence later(paths.libraryDir, 0);
    EXPECT_FALSE(admitted(later, signedWith(now - 1)));
    EXPECT_EQ(1u, vt::test::countStartingWith(log.texts(), REFUSAL + "older than the one last used"));
    // An equal number is accepted, since the current descriptor is read again at every start. Only
    // a smaller one is refused.
    EXPECT_TRUE(admitted(later, signedWith(now)));
    EXPECT_TRUE(admitted(later, signedWith(now + 10), UpdateSequence::Read::Run));
    EXPECT_EQ(std::to_string(now + 10) + "\n", stored());
}

TEST_F(UpdateSequenceTest, AMissingOrDamagedStateLeavesTheBuiltInMinimum)
{
    const Poco::UInt64 minimum = 1700000000;
    // Each text must be rejected whole. Taking the leading digits of "17000000001x", wrapping -1
    // to a huge unsigned value or using the second line's 1800000000 would lift the floor above
    // the minimum, and the descriptor carrying exactly the minimum would be refused.
    const char* const states[] = {nullptr, "", "garbage\n", "17000000001x\n", "-1\n", "99999999999999999999999\n",
                                  "1700000000\n1800000000\n"};
    for (const char* state : states)
    {
        SCOPED_TRACE(state ? state : "(no file)");
        vt::test::removeTree(paths.libraryDir);
        if (state)
        {
            // Both copies get the same damage, so neither can stand in for the other. The relative
            // paths rely on libraryDir being .lib inside productDir.
            vt::test::writeTree(paths.productDir, {{".lib/vtupdate.sequence", state}, {".lib/vtupdate.sequence.2", state}});
        }
        UpdateSequence guard(paths.libraryDir, minimum);

        // The order matters: every accepted number raises the floor, so the checks have to go
        // upwards.
        EXPECT_FALSE(admitted(guard, signedWith(minimum - 1)));
        EXPECT_TRUE(admitted(guard, signedWith(minimum)));
        EXPECT_TRUE(admitted(guard, signedWith(minimum + 5)));
        EXPECT_EQ(std::to_string(minimum + 5) + "\n", stored());
    }
}

TEST_F(UpdateSequenceTest, AnUnsignedDescriptorPassesAndLeavesNoState)
{
    // The minimum is now, yet the unsigned descriptor passes: the comparison applies to signed
    // ones only, and it must not create a state file either.
    UpdateSequence guard(paths.libraryDir, now);
    auto* unsignedInfo = new UpdateInfo;
    unsignedInfo->addEntry(LINE);

    EXPECT_TRUE(admitted(guard, unsignedInfo));
    EXPECT_FALSE(Poco::File(stateFile()).exists());
}

TEST_F(UpdateSequenceTest, AnOldDescriptorIsUsedWithOneWarning)
{
    const struct
    {
        Poco::UInt64 sequence;
        std::size_t warnings;
    } cases[] = {{now - 181 * DAY, 1}, {now - 179 * DAY, 0}, {now + 365 * DAY, 0}, {0, 0}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.sequence);
        vt::test::removeTree(paths.libraryDir);
        UpdateSequence guard(paths.libraryDir, 0);
        vt::test::LogCapture log;

        // Admitted twice, as Check and as Run, while the count stays at one: a guard warns once,
        // not per read.
        EXPECT_TRUE(admitted(guard, signedWith(c.sequence)));
        EXPECT_TRUE(admitted(guard, signedWith(c.sequence), UpdateSequence::Read::Run));

        EXPECT_EQ(c.warnings, vt::test::countStartingWith(log.texts(), "Update descriptor is more than 180 days older"));
    }
}

TEST_F(UpdateSequenceTest, AFailedWriteKeepsTheNumberThatWasThere)
{
    /// The drive fails at the first write of the new number.
    class FailingWrite : public vt::util::FileOperations
    {
    public:
        void writeFile(const std::string& path, const std::function<void(std::ostream&)>&) override
        {
            throw Poco::FileException("the drive was pulled", path);
        }
    } failing;
    UpdateSequence guard(paths.libraryDir, 0);
    ASSERT_TRUE(admitted(guard, signedWith(now)));
    vt::test::LogCapture log;

    // Calls admit directly because the admitted helper always passes the working files object. The
    // descriptor is still used when its number cannot be kept; failing to write costs a warning,
    // not the update.
    EXPECT_FALSE(guard.admit(signedWith(now + 5), UpdateSequence::Read::Run, failing)->entries.empty());

    EXPECT_EQ(std::to_string(now) + "\n", stored());
    EXPECT_EQ(1u, vt::test::countStartingWith(log.texts(), "Could not keep the update sequence"));
}

TEST_F(UpdateSequenceTest, ADamagedCopyNeverLowersTheSequenceNorHoldsUpTheStart)
{
    const std::string kept = std::to_string(now) + "\n";
    // The first six digits without a line feed, as a write that broke off would leave them. Read
    // as a number it would be far below now.
    const std::string cut = std::to_string(now + 100).substr(0, 6);
    // The words folder, zeros and fifo choose a special file; any other value is the content of a
    // plain one. ASSERT returns without a value, so the lambda has to return void. writeTree takes
    // paths relative to its root, hence the leading slash is cut off.
    const auto writeCopy = [&](const std::string& path, const std::string& how) {
        if (how == "folder") Poco::File(path).createDirectories();
        else if (how == "zeros") ASSERT_EQ(0, ::symlink("/dev/zero", path.c_str()));
        else if (how == "fifo") ASSERT_EQ(0, ::mkfifo(path.c_str(), 0600));
        else vt::test::writeTree("/", {{path.substr(1), how}});
    };
    const struct
    {
        const char* what;
        std::string damaged;
    } cases[] = {{"junk", "garbage\n"}, {"negative", "-5\n"}, {"above 2^64", "99999999999999999999999\n"},
                 {"a folder", "folder"}, {"a link to /dev/zero", "zeros"}, {"a FIFO", "fifo"},
                 {"a copy cut short", cut}, {"empty", ""}};
    for (const auto& c : cases)
    {
        // Damage is tried on either side, so a guard that trusted one particular copy would fail
        // half of the cases.
        for (const bool firstDamaged : {true, false})
        {
            SCOPED_TRACE(std::string(c.what) + (firstDamaged ? " in the first copy" : " in the second copy"));
            vt::test::removeTree(paths.libraryDir);
            Poco::File(paths.libraryDir).createDirectories();
            writeCopy(firstDamaged ? stateFile() : copyFile(), c.damaged);
            writeCopy(firstDamaged ? copyFile() : stateFile(), kept);
            vt::test::LogCapture log;
            // A start that would wait on the FIFO for ever fails here instead.
            auto admittedOlder = std::async(std::launch::async, [&] {
                UpdateSequence guard(paths.libraryDir, 0);
                return admitted(guard, signedWith(now - 1));
            });
            ASSERT_EQ(std::future_status::ready, admittedOlder.wait_for(std::chrono::seconds(20)));
            EXPECT_FALSE(admittedOlder.get());
            // One good copy is enough, so its number holds and no damage is reported.
            EXPECT_EQ(0u, vt::test::countStartingWith(log.texts(), "Update sequence file damaged"));
        }
    }
    // Both copies damaged: the build's minimum, with one warning.
    vt::test::removeTree(paths.libraryDir);
    vt::test::writeTree(paths.productDir, {{".lib/vtupdate.sequence", "junk\n"}, {".lib/vtupdate.sequence.2", cut}});
    // Opened before the guard is built, so a warning counts whether it comes from the constructor
    // or from admit.
    vt::test::LogCapture log;
    UpdateSequence guard(paths.libraryDir, now);
    EXPECT_FALSE(admitted(guard, signedWith(now - 1)));
    EXPECT_TRUE(admitted(guard, signedWith(now)));
    EXPECT_EQ(1u, vt::test::countStartingWith(log.texts(), "Update sequence file damaged, using the built-in minimum"));
}
