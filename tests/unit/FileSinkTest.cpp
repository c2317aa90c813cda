#include "support/ProgramDrive.h"
#include "support/SmallDrive.h"
#include "support/TestPackages.h"
#include "vtutil/storage/FileOperations.h"
#include "vtutil/storage/FileSink.h"
#include "vtutil/FileTools.h"
#include "vtutil/FileUtils.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/TemporaryFile.h>
#include <gtest/gtest.h>

#include <functional>
#include <ostream>

using vt::util::FileSink;
using vt::util::FileTools;

TEST(FileSink, WritesPiecesOfEverySizeInOrder)
{
    Poco::TemporaryFile file;
    vt::test::writeFile(file.path(), "an older and longer file that must not show through at the end");
    // Pieces below, at and above the gathering size, and single characters
    // between them, so gathered and direct writes alternate.
    const std::string expected = "head" + vt::test::noise(100 * 1024) + "x" + vt::test::noise(64 * 1024 - 1) + "y" +
                                 vt::test::noise(64 * 1024) + "tail";
    {
        FileSink sink(file.path());
        std::ostream out(&sink);
        out << "head";
        out.write(expected.data() + 4, 100 * 1024);
        out.put('x');
        out.write(expected.data() + 4 + 100 * 1024 + 1, 64 * 1024 - 1);
        out << 'y';
        out.write(expected.data() + 4 + 100 * 1024 + 1 + 64 * 1024 - 1 + 1, 64 * 1024);
        out << "tail";
        ASSERT_TRUE(out.good());
        sink.close();
    }
    EXPECT_TRUE(expected == FileTools::readFile(file.path())) << "the written file differs";
}

TEST(FileSink, FailuresAreReported)
{
    EXPECT_THROW(FileSink("/vt/no/such/folder/file"), Poco::FileException);

    // Every write to /dev/full fails: the gathered bytes' failure comes with close.
    FileSink small("/dev/full");
    std::ostream smallOut(&small);
    smallOut << "a few bytes";
    EXPECT_THROW(small.close(), Poco::WriteFileException);

    // A large piece is written at once, so the stream sees the failure itself.
    FileSink large("/dev/full");
    std::ostream largeOut(&large);
    const std::string piece = vt::test::noise(128 * 1024);
    largeOut.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    EXPECT_FALSE(largeOut.good());
    EXPECT_THROW(large.close(), Poco::WriteFileException);
}

TEST(FileSink, AFullDrivesFailureNamesTheSystemsReason)
{
    Poco::TemporaryFile folder;
    Poco::File(folder.path()).createDirectories();
    const vt::test::SmallDrive drive(folder.path(), "1m");
    if (!drive.mounted()) GTEST_SKIP() << "cannot mount a small file system here (needs root)";
    drive.fill();
    const std::string path = vt::util::FileUtils::join(folder.path(), "file");
    const std::string large = vt::test::noise(128 * 1024);

    // As the unpacking writes: through the stream of FileOperations, which
    // throws at the failed write, or at the close for gathered bytes.
    struct Case
    {
        std::string what;
        std::function<void(std::ostream&)> fill;
    };
    const Case cases[] = {
        {"gathered bytes", [](std::ostream& out) { out << "a few bytes"; }},
        {"one large piece",
         [&](std::ostream& out) { out.write(large.data(), static_cast<std::streamsize>(large.size())); }},
        {"many small pieces", [&](std::ostream& out) { for (char c : large) out.put(c); }},
    };
    for (const auto& c : cases)
    {
        try
        {
            vt::util::FileOperations().writeFile(path, c.fill);
            ADD_FAILURE() << c.what << ": written to a full drive";
        }
        catch (const Poco::WriteFileException& e)
        {
            EXPECT_NE(std::string::npos, e.displayText().find("No space left on device"))
                << c.what << ": " << e.displayText();
        }
    }

    // A stream that swallows the failure: the close repeats it.
    FileSink sink(path);
    std::ostream out(&sink);
    out.write(large.data(), static_cast<std::streamsize>(large.size()));
    EXPECT_FALSE(out.good());
    try
    {
        sink.close();
        ADD_FAILURE() << "closed after a failed write";
    }
    catch (const Poco::WriteFileException& e)
    {
        EXPECT_NE(std::string::npos, e.displayText().find("No space left on device")) << e.displayText();
    }
}
