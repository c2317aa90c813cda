/*
 * Checks how much of a package file left on the drive may be relied on, using a file of 1000 bytes
 * and the record beside it. The record ties a flushed length to the mount that wrote it. Under the
 * same mount the whole file counts, under another only the flushed part, and without a readable
 * record nothing. One test asks for that length case by case; the other writes a record with
 * flushed() and lets trim() cut or remove the file accordingly.
 */
#include "support/KeptRecords.h"
#include "vtupdater/download/KeptPackage.h"
#include "vtutil/FileTools.h"
#include "vtutil/FileUtils.h"

#include <Poco/File.h>
#include <Poco/TemporaryFile.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

using vt::test::anotherMount;
using vt::test::keptRecord;
using vt::test::thisMount;
using vt::updater::KeptPackage;
using vt::util::FileUtils;

namespace {

class KeptPackageTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Poco::File(folder.path()).createDirectories();
        std::ofstream(packageFile) << std::string(1000, 'p');
        std::ofstream(validatorFile) << "\"tag\"";
    }

    void writeRecord(const std::string& text) const { std::ofstream(recordFile, std::ios::binary) << text; }

    // The order matters: members are initialised as declared, and each path below is built from
    // one above it.
    Poco::TemporaryFile folder;
    const std::string packageFile = FileUtils::join(folder.path(), "game.zip");
    const std::string recordFile = packageFile + ".kept";
    const std::string validatorFile = packageFile + ".validator";
};

}

TEST_F(KeptPackageTest, TheFlushedPartIsTakenUnlessTheSameMountWroteTheRest)
{
    struct Case
    {
        const char* what;
        std::string record;  ///< none when empty
        Poco::UInt64 trusted;
    };
    const std::string other = anotherMount(packageFile);
    std::string otherBoot = thisMount(packageFile);
    otherBoot.replace(0, otherBoot.find(' '), "00000000-0000-0000-0000-000000000000");
    std::string torn = keptRecord(other, 400);
    // Swapping the character for one that surely differs keeps the record's length. Untorn, the
    // same record would give 400, so the 0 expected below comes from this character.
    torn[torn.size() - 5] = torn[torn.size() - 5] == '0' ? '1' : '0';
    const Case cases[] = {
        {"no record", "", 0},
        {"written by this mount", keptRecord(thisMount(packageFile), 400), 1000},
        {"written by another mount", keptRecord(other, 400), 400},
        {"written in another boot", keptRecord(otherBoot, 400), 400},
        {"flushed past what is there", keptRecord(other, 5000), 1000},
        {"torn", torn, 0},
        {"cut short", keptRecord(other, 400).substr(0, 30), 0},
        {"of another kind", "vantorel-kept 2" + keptRecord(other, 400).substr(15), 0},
    };
    for (const auto& c : cases)
    {
        // Without this, a case that has no record would read the one the case before it left.
        if (Poco::File(recordFile).exists()) Poco::File(recordFile).remove();
        if (!c.record.empty()) writeRecord(c.record);
        EXPECT_EQ(c.trusted, KeptPackage(packageFile, recordFile).trustedLength()) << c.what;
    }
}

TEST_F(KeptPackageTest, WhatTheRunRecordsIsTakenWholeByTheSameMountAndTrimmedByAnother)
{
    const KeptPackage kept(packageFile, recordFile);
    kept.flushed(600);
    EXPECT_EQ(keptRecord(thisMount(packageFile), 600), vt::util::FileTools::readFile(recordFile));
    EXPECT_EQ(1000u, kept.trustedLength());

    // The same record as another mount finds it.
    writeRecord(keptRecord(anotherMount(packageFile), 600));
    vt::util::FileOperations files;
    // The record was rewritten after kept was made, and trim() still cuts to 600, so the record is
    // read anew at each call.
    kept.trim(files, validatorFile);
    EXPECT_EQ(600, Poco::File(packageFile).getSize());
    EXPECT_TRUE(Poco::File(validatorFile).exists());

    // Nothing on the drive for sure: the file goes with its record and validator.
    Poco::File(recordFile).remove();
    kept.trim(files, validatorFile);
    EXPECT_FALSE(Poco::File(packageFile).exists());
    EXPECT_FALSE(Poco::File(validatorFile).exists());
}
