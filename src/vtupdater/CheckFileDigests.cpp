// Check files' digests, taken again only when a file may have changed.
#include "vtupdater/CheckFileDigests.h"

#include "vtutil/FileTools.h"
#include "vtutil/Logging.h"
#include "vtutil/storage/ThisBoot.h"
#include "vtutil/PropertiesFile.h"

#include <Poco/Exception.h>
#include <Poco/MD5Engine.h>

#include <sys/stat.h>

#include <sstream>

namespace vt { namespace updater {

using vt::util::getLogger;

namespace {

const char* const HEADER = "vantorel-check-digests 1";
const char* const END = "end ";
/// Far more than the record of any product's check files.
const std::size_t MAX_RECORD_SIZE = 256 * 1024;

std::string md5OfText(const std::string& text)
{
    Poco::MD5Engine engine;
    engine.update(text);
    return Poco::DigestEngine::digestToHex(engine.digest());
}

/// What must stay the same for a digest to hold; empty for anything but a
/// regular file, or when the boot cannot be told.
std::string stateOf(const std::string& path)
{
    static const std::string boot = vt::util::ThisBoot::id();
    struct stat status = {};
    if (boot.empty() || ::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return "";
    std::ostringstream state;
    state << boot << ' ' << status.st_dev << ' ' << status.st_ino << ' ' << status.st_size << ' '
          << status.st_mtim.tv_sec << '.' << status.st_mtim.tv_nsec << ' ' << status.st_ctim.tv_sec << '.'
          << status.st_ctim.tv_nsec;
    return state.str();
}

}

const char* const CheckFileDigests::RECORD_FILE = "vtcheck.digests";

CheckFileDigests::CheckFileDigests(const std::string& recordFile): recordFile(recordFile)
{
}

std::string CheckFileDigests::md5Of(const std::string& path)
{
    load();
    // Taken before the read: a change while it reads shows at the next start.
    const std::string state = stateOf(path);
    const auto found = known.find(path);
    if (!state.empty() && found != known.end() && found->second.state == state) return found->second.md5;
    const std::string md5 = vt::util::FileTools::md5OfFile(path);
    if (state.empty() || md5.empty())
    {
        if (found != known.end()) known.erase(found);
        return md5;
    }
    known[path] = Known{state, md5};
    changed = true;
    return md5;
}

void CheckFileDigests::load()
{
    if (loaded) return;
    loaded = true;
    std::string text;
    try
    {
        text = vt::util::PropertiesFile::readWhole(recordFile, MAX_RECORD_SIZE);
    }
    catch (const Poco::Exception&)
    {
        // None yet, or not one of ours: every digest is taken.
        return;
    }
    // "<md5> <state, 7 fields> <path>" lines between the header and the end
    // line, which carries the digest of all before it: a torn write shows.
    const std::string::size_type endAt = text.rfind(END);
    if (endAt == std::string::npos || text.compare(0, std::string(HEADER).size(), HEADER) != 0) return;
    const std::string body = text.substr(0, endAt);
    if (text.substr(endAt) != END + md5OfText(body) + "\n") return;
    std::istringstream lines(body);
    std::string line;
    std::getline(lines, line);
    std::map<std::string, Known> read;
    while (std::getline(lines, line))
    {
        std::istringstream fields(line);
        std::string md5, boot, device, inode, size, modified, changedAt;
        if (!(fields >> md5 >> boot >> device >> inode >> size >> modified >> changedAt) || fields.get() != ' ') return;
        std::string path;
        std::getline(fields, path);
        if (md5.size() != 32 || path.empty()) return;
        read[path] = Known{boot + ' ' + device + ' ' + inode + ' ' + size + ' ' + modified + ' ' + changedAt, md5};
    }
    known.swap(read);
}

void CheckFileDigests::save(vt::util::FileOperations& files)
{
    if (!changed) return;
    std::ostringstream body;
    body << HEADER << '\n';
    for (const auto& [path, entry] : known)
    {
        if (path.find('\n') == std::string::npos) body << entry.md5 << ' ' << entry.state << ' ' << path << '\n';
    }
    const std::string text = body.str();
    try
    {
        // Written in place: a torn record fails its own digest and is not used.
        files.writeFile(recordFile, [&](std::ostream& out) { out << text << END << md5OfText(text) << '\n'; });
        files.sync(recordFile);
        changed = false;
    }
    catch (const Poco::Exception& e)
    {
        poco_debug_f2(getLogger(), "Cannot keep the check files' digests in %s: %s", recordFile, e.displayText());
    }
}

} }
