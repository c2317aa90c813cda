// The README's tables render: a table whose delimiter row has another number
// of cells than its header shows as a paragraph of pipes.
#include "support/BuildPaths.h"
#include "vtutil/FileTools.h"

#include <gtest/gtest.h>

#include <regex>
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

}

TEST(Readme, EveryTableHasAsManyDelimiterCellsAsHeaderCells)
{
    const std::string text = vt::util::FileTools::readFile(vt::test::sourceDir() + "/README.md");
    ASSERT_FALSE(text.empty());
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    const std::regex delimiter(R"(^\|(\s*:?-+:?\s*\|)+\s*$)");
    int tables = 0;
    for (std::size_t i = 0; i + 1 < lines.size(); ++i)
    {
        if (lines[i].empty() || lines[i][0] != '|' || !std::regex_match(lines[i + 1], delimiter)) continue;
        ++tables;
        EXPECT_EQ(cellsOf(lines[i]), cellsOf(lines[i + 1])) << "README.md line " << i + 1 << ": " << lines[i];
    }
    EXPECT_GT(tables, 0) << "no table found: the README moved?";
}
