/*
 * Loads small files from a temporary folder through PropertiesFile and checks the values read, or
 * the kind of failure when the path is a folder, is missing or is too large. The fixture gives
 * each test a fresh folder and an empty configuration, and its write method returns the path to
 * load.
 */
#include "vtutil/PropertiesFile.h"

#include <Poco/AutoPtr.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/TemporaryFile.h>

#include <gtest/gtest.h>

#include <fstream>

using vt::util::PropertiesFile;

namespace {

class PropertiesFileLoad : public ::testing::Test
{
protected:
    void SetUp() override { Poco::File(folder.path()).createDirectories(); }

    std::string write(const std::string& name, const std::string& text)
    {
        const std::string path = folder.path() + "/" + name;
        // Binary mode keeps the length equal to text.size(), which the size checks need. The
        // stream is a temporary, so the file is closed before its path is returned.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    Poco::TemporaryFile folder;
    // The AutoPtr takes over the reference that new creates, so the configuration goes with the
    // fixture.
    Poco::AutoPtr<Poco::Util::PropertyFileConfiguration> config{new Poco::Util::PropertyFileConfiguration};
};

}

TEST_F(PropertiesFileLoad, ReadsKeysWithTheLibrarysSyntax)
{
    PropertiesFile::load(*config, write("a.properties", "# comment\nlog_level = 6\nname: a b\n"));
    EXPECT_EQ("6", config->getRawString("log_level"));
    EXPECT_EQ("a b", config->getRawString("name"));
}

TEST_F(PropertiesFileLoad, FolderMissingFileAndOversizeFileFailWithTheirReason)
{
    // A folder used to make the library's parser loop for ever.
    Poco::File(folder.path() + "/dir.properties").createDirectories();
    try
    {
        PropertiesFile::load(*config, folder.path() + "/dir.properties");
        ADD_FAILURE() << "a folder was loaded";
    }
    catch (const Poco::Exception& e)
    {
        EXPECT_NE(std::string::npos, e.displayText().find("it is a folder")) << e.displayText();
    }
    EXPECT_THROW(PropertiesFile::load(*config, folder.path() + "/none.properties"), Poco::FileNotFoundException);
    // The limit is inclusive: one byte above MAX_SIZE fails, while a file of exactly MAX_SIZE is
    // read whole.
    const std::string big = write("big.properties", std::string(PropertiesFile::MAX_SIZE + 1, '#'));
    EXPECT_THROW(PropertiesFile::load(*config, big), Poco::DataFormatException);
    EXPECT_EQ(std::string(PropertiesFile::MAX_SIZE, '#'),
              PropertiesFile::readWhole(write("full.properties", std::string(PropertiesFile::MAX_SIZE, '#'))));
}
