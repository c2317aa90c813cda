#pragma once

#include <Poco/MD5Engine.h>

#include <ostream>
#include <string>

namespace vt { namespace updater {

/// Writes a text line by line and ends it with the MD5 of all it wrote
/// ("digest <hex>", then "end"). A stick that loses power may keep some of a
/// file's sectors and not others, or stale bytes in their place: the digest
/// tells such a text from a whole one.
class DigestedLines
{
public:
    explicit DigestedLines(std::ostream& out);

    /// Writes text and its line end.
    void line(const std::string& text);
    /// Writes the digest line and the end line.
    void finish();

private:
    std::ostream& out;
    Poco::MD5Engine digest;
};

} }
