// A game's file of 5 GiB, past every 32-bit field of the zip format: the
// maker's tool writes zip64 records and the drive's one-pass reader takes them.
// Too big for the sanitizer and emulated runs, which cover the same records
// with small crafted archives.
#include "support/TestPackages.h"
#include "vtpackage/PackageBuilder.h"
#include "vtupdater/unpack/OnePassReader.h"
#include "vtutil/FileDescriptor.h"
#include "vtutil/FileTools.h"
#include "vtutil/FileUtils.h"
#include "vtutil/storage/FileOperations.h"

#include <Poco/File.h>
#include <Poco/FileStream.h>
#include <Poco/StreamCopier.h>
#include <Poco/String.h>
#include <Poco/TemporaryFile.h>
#include <gtest/gtest.h>

#include <atomic>

#include <fcntl.h>
#include <unistd.h>

using vt::util::FileUtils;

TEST(BigPackage, AFileOfFiveGibIsPackedAndUnpackedWholeThroughTheOnePassReader)
{
    const Poco::UInt64 size = 5ULL << 30;
    Poco::TemporaryFile scratch;
    const std::string product = FileUtils::join(scratch.path(), "product");
    Poco::File(product).createDirectories();
    // Sparse: its 5 GiB cost the drive nothing until unpacked.
    const std::string big = FileUtils::join(product, "big.pak");
    {
        vt::util::FileDescriptor file(::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
        ASSERT_TRUE(file.isOpen());
        ASSERT_EQ(0, ::ftruncate(file.get(), static_cast<off_t>(size)));
        ASSERT_EQ(1, ::pwrite(file.get(), "e", 1, static_cast<off_t>(size - 1)));
    }
    vt::test::writeTree(product, {{"version.txt", "v5"}});
    vt::package::PackageBuilder::Options options;
    options.checkFile = "version.txt";
    const std::string package = FileUtils::join(scratch.path(), "game.zip");
    vt::package::PackageBuilder::build(product, package, options);

    const std::string unpack = FileUtils::join(scratch.path(), "unpack");
    Poco::File(unpack).createDirectories();
    vt::util::FileOperations files;
    vt::updater::OnePassReader reader(FileUtils::join(scratch.path(), "received.zip"), unpack, files);
    Poco::FileInputStream in(package, std::ios::in | std::ios::binary);
    Poco::StreamCopier::copyStream(in, reader.receive());
    EXPECT_EQ(vt::util::FileTools::md5OfFile(package), reader.endReceiving());
    const std::atomic<bool> cancelled{false};
    const auto result = reader.verifyUnpackedFiles(cancelled);
    EXPECT_TRUE(result.verified) << Poco::cat(std::string("\n"), result.problems.begin(), result.problems.end());
    EXPECT_EQ(size, Poco::File(FileUtils::join(unpack, "big.pak")).getSize());
    EXPECT_EQ("v5", vt::util::FileTools::readFile(FileUtils::join(unpack, "version.txt")));
    Poco::File(unpack).remove(true);
}
