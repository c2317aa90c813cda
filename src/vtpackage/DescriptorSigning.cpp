// Signs a release's update descriptor, raising its sequence line.
#include "vtpackage/DescriptorSigning.h"

#include "vtupdater/descriptor/UpdateSequence.h"
#include "vtutil/storage/PathKind.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/FileStream.h>

#include <algorithm>

namespace vt { namespace package {

using vt::updater::UpdateSequence;

DescriptorSigning::Signed DescriptorSigning::sign(const SigningKey& key, const std::string& descriptor,
                                                  Poco::UInt64 previous)
{
    Signed result;
    const Poco::UInt64 highest = std::max(previous, UpdateSequence::of(descriptor));
    result.sequence = UpdateSequence::next(highest);
    result.keptHighest = result.sequence == highest;
    result.descriptor = UpdateSequence::withSequence(descriptor, result.sequence);
    result.signatureFile = key.sign(result.descriptor) + "\n";
    return result;
}

void DescriptorSigning::writeReplacing(const std::string& path, const std::string& content)
{
    if (vt::util::PathKind::isLink(path))
    {
        throw Poco::FileException("refusing to replace a symbolic link with a file; give the file it points to", path);
    }
    const std::string part = path + ".part";
    try
    {
        Poco::FileOutputStream out(part, std::ios::out | std::ios::binary | std::ios::trunc);
        out << content;
        out.close();
        if (!out.good()) throw Poco::WriteFileException(part);
        Poco::File(part).renameTo(path);
    }
    catch (const Poco::Exception&)
    {
        Poco::File partial(part);
        if (partial.exists()) partial.remove();
        throw;
    }
}

} }
