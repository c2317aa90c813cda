/*
 * Runs a copy from one stream to another over in-memory streams and checks what arrives, what is
 * reported and where it stops. The listener is told of each chunk after it is written, and the
 * tests use that moment to cancel the copy or to count the bytes for a bound. Where nothing may be
 * read, the input's position has to be still at 0.
 */
#include "support/TestPackages.h"
#include "vtutil/transport/Downloader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using vt::test::noise;
using vt::util::Downloader;

/// Records the chunk sizes it is told; may act on each one.
class RecordingCallback : public vt::util::DownloaderCallback
{
public:
    void progress(int count) override
    {
        counts.push_back(count);
        // An empty std::function throws when called, and most tests set none.
        if (onChunk) onChunk();
    }

    std::vector<int> counts;
    std::function<void()> onChunk;
};

struct ChunkCase
{
    std::size_t size;
    std::vector<int> expected;
};

class DownloaderChunks : public ::testing::TestWithParam<ChunkCase>
{
};

TEST_P(DownloaderChunks, CopiesEverythingAndReportsEachChunk)
{
    const std::string body = noise(GetParam().size);
    std::istringstream input(body);
    std::ostringstream output;
    RecordingCallback callback;

    Downloader(input, output, &callback).run();

    EXPECT_EQ(GetParam().expected, callback.counts);
    EXPECT_EQ(body, output.str());
}

// Chunks hold up to 4096 bytes, so 10000 gives 4096, 4096 and 1808. A size that divides evenly
// ends with a report of 0, and so does an empty input.
INSTANTIATE_TEST_SUITE_P(Sizes, DownloaderChunks,
                         ::testing::Values(ChunkCase{10000, {4096, 4096, 1808}},
                                           ChunkCase{8192, {4096, 4096, 0}},
                                           ChunkCase{0, {0}}));

TEST(Downloader, CancelBeforeRunReadsNothing)
{
    std::istringstream input(noise(10000));
    std::ostringstream output;
    RecordingCallback callback;
    Downloader downloader(input, output, &callback);

    downloader.cancel();
    downloader.run();

    EXPECT_TRUE(callback.counts.empty());
    EXPECT_TRUE(output.str().empty());
    EXPECT_EQ(0, input.tellg());
}

TEST(Downloader, CancelDuringRunStopsAfterTheChunkInHand)
{
    std::istringstream input(noise(20000));
    std::ostringstream output;
    RecordingCallback callback;
    Downloader downloader(input, output, &callback);
    // Cancelling from within the report comes too late for the chunk in hand, so the first 4096
    // bytes stay written and no second chunk follows.
    callback.onChunk = [&] { downloader.cancel(); };

    downloader.run();

    EXPECT_EQ(std::vector<int>{4096}, callback.counts);
    EXPECT_EQ(4096u, output.str().size());
}

TEST(Downloader, ABoundIsNeverWrittenPastAndTellsWhetherMoreCame)
{
    struct Case
    {
        std::size_t body;
        std::uint64_t bound;
        bool overran;
    };
    for (const Case& c : {Case{10000, 5000, true}, Case{10000, 10000, false}, Case{10000, 0, true}, Case{0, 0, false}})
    {
        const std::string body = noise(c.body);
        std::istringstream input(body);
        std::ostringstream output;
        std::uint64_t written = 0;
        RecordingCallback callback;
        callback.onChunk = [&] { written = output.str().size(); };
        Downloader bounded(input, output, &callback);
        // The bound is the room left, asked for anew as the copy goes on. With a bound of 5000,
        // 904 remain after the first 4096. A body of exactly 10000 under a bound of 10000 does not
        // overrun, while a bound of 0 overruns as soon as there is any input.
        bounded.boundBy([&] { return c.bound - written; });

        bounded.run();

        EXPECT_TRUE(body.substr(0, c.bound) == output.str()) << c.body << " " << c.bound;
        EXPECT_EQ(c.overran, bounded.overran()) << c.body << " " << c.bound;
    }
}

TEST(Downloader, FailedOutputStopsBeforeReading)
{
    std::istringstream input(noise(10000));
    std::ostringstream output;
    // The output has failed before the run starts, so the copy has to notice it before taking
    // anything from the input.
    output.setstate(std::ios::failbit);
    RecordingCallback callback;

    Downloader(input, output, &callback).run();

    EXPECT_TRUE(callback.counts.empty());
    EXPECT_EQ(0, input.tellg());
}

TEST(Downloader, NullListenerCopiesTheSame)
{
    const std::string body = noise(10000);
    std::istringstream input(body);
    std::ostringstream output;

    Downloader(input, output, nullptr).run();

    EXPECT_EQ(body, output.str());
}

}
