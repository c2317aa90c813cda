#include "support/ProgramDrive.h"
#include "support/TestPackages.h"
#include "vtutil/FileSink.h"
#include "vtutil/FileTools.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/TemporaryFile.h>
#include <gtest/gtest.h>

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
