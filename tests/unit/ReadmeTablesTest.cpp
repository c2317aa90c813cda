// The README's tables render: a table whose delimiter row has another number
// of cells than its header shows as a paragraph of pipes.
#include "support/BuildPaths.h"
#include "vtutil/FileTools.h"

#include <gtest/gtest.h>

#include <cctype>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

/// The cells of a table row: pipes inside code spans or escaped do not count.
int cellsOf(const std::string& row)
{
    int pipes = 0;
    bool inCode = false;
    char previous = '\0';
    for (const char c : row)
    {
        if (c == '`') inCode = !inCode;
        if (c == '|' && !inCode && previous != '\\') ++pipes;
        previous = c;
    }
    return pipes - 1;
}

std::vector<std::string> linesOf(const std::string& file)
{
    const std::string text = vt::util::FileTools::readFile(vt::test::sourceDir() + "/" + file);
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

/// The anchor a renderer gives a heading: lower case, blanks as dashes,
/// punctuation dropped.
std::string anchorOf(const std::string& heading)
{
    std::string anchor;
    for (const char c : heading.substr(heading.find(' ') + 1))
    {
        if (std::isalnum(static_cast<unsigned char>(c))) anchor += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        else if (c == ' ' || c == '-') anchor += '-';
    }
    return anchor;
}

class ReadmeFile : public ::testing::TestWithParam<std::string>
{
};

TEST_P(ReadmeFile, EveryTableHasAsManyDelimiterCellsAsHeaderCells)
{
    const std::vector<std::string> lines = linesOf(GetParam());
    ASSERT_FALSE(lines.empty());
    const std::regex delimiter(R"(^\|(\s*:?-+:?\s*\|)+\s*$)");
    int tables = 0;
    for (std::size_t i = 0; i + 1 < lines.size(); ++i)
    {
        if (lines[i].empty() || lines[i][0] != '|' || !std::regex_match(lines[i + 1], delimiter)) continue;
        ++tables;
        EXPECT_EQ(cellsOf(lines[i]), cellsOf(lines[i + 1])) << GetParam() << " line " << i + 1 << ": " << lines[i];
    }
    EXPECT_GT(tables, 0) << "no table found in " << GetParam() << ": moved?";
}

TEST_P(ReadmeFile, EveryLinkWithinTheFileLeadsToAHeading)
{
    const std::vector<std::string> lines = linesOf(GetParam());
    std::set<std::string> anchors;
    for (const auto& line : lines)
    {
        if (!line.empty() && line[0] == '#') anchors.insert(anchorOf(line));
    }
    const std::regex link(R"(\]\(#([^)]+)\))");
    for (std::size_t i = 0; i < lines.size(); ++i)
    {
        for (std::sregex_iterator m(lines[i].begin(), lines[i].end(), link), end; m != end; ++m)
        {
            EXPECT_EQ(1u, anchors.count((*m)[1].str())) << GetParam() << " line " << i + 1 << ": #" << (*m)[1].str();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Readme, ReadmeFile, ::testing::Values("README.md", "bench/README.md"));

}
