/*
 * Passes each line to the stream and to a running MD5 alike, so that finish(), called after the
 * last line, can append their digest.
 */
#include "vtupdater/install/DigestedLines.h"

#include <Poco/DigestEngine.h>

namespace vt { namespace updater {

DigestedLines::DigestedLines(std::ostream& out): out(out) {}

void DigestedLines::line(const std::string& text)
{
    digest.update(text.data(), text.size());
    digest.update('\n');
    out << text << '\n';
}

void DigestedLines::finish()
{
    out << "digest " << Poco::DigestEngine::digestToHex(digest.digest()) << "\n";
    out << "end\n";
}

} }
