#pragma once

#include <Poco/Types.h>

#include <string>

namespace vt { namespace updater { namespace zip {

// Records of the zip format (little-endian fields).
const Poco::UInt32 LOCAL_HEADER_SIGNATURE = 0x04034b50;
const Poco::UInt32 DIRECTORY_ENTRY_SIGNATURE = 0x02014b50;
const Poco::UInt32 END_SIGNATURE = 0x06054b50;
const Poco::UInt32 ZIP64_END_SIGNATURE = 0x06064b50;
const Poco::UInt32 ZIP64_LOCATOR_SIGNATURE = 0x07064b50;
const Poco::UInt32 DATA_DESCRIPTOR_SIGNATURE = 0x08074b50;
const int LOCAL_HEADER_SIZE = 30;
const int DIRECTORY_ENTRY_SIZE = 46;
const int END_SIZE = 22;
const int ZIP64_LOCATOR_SIZE = 20;
const int ZIP64_END_MIN_SIZE = 56;
const int MAX_COMMENT = 0xFFFF;
const Poco::UInt16 ZIP64_EXTRA_ID = 0x0001;

const Poco::UInt16 FLAG_ENCRYPTED = 0x0001;
const Poco::UInt16 FLAG_DATA_DESCRIPTOR = 0x0008;
const Poco::UInt16 FLAG_STRONG_ENCRYPTION = 0x0040;
const Poco::UInt16 METHOD_STORED = 0;
const Poco::UInt16 METHOD_DEFLATED = 8;
const int HOST_UNIX = 3;
/// Deflate cannot expand more than about 1032 times; a larger claim is false.
const Poco::UInt64 MAX_DEFLATE_RATIO = 1032;

/// Throws Poco::DataFormatException saying the archive is damaged or hostile.
[[noreturn]] void refuse(const std::string& what, const std::string& detail = "");

/// The little-endian number in the first count bytes.
inline Poco::UInt64 le(const unsigned char* bytes, int count)
{
    Poco::UInt64 value = 0;
    for (int i = count - 1; i >= 0; --i) value = (value << 8) | bytes[i];
    return value;
}

/// True for a non-empty relative name whose components are neither empty,
/// "." nor "..", without control characters or backslashes: it stays inside
/// the folder it is unpacked into.
bool isSafeName(const std::string& name);

/// Replaces the 32-bit fields that say "see the zip64 field" (0xFFFFFFFF)
/// with the zip64 extra field's values; offset may be null. Throws
/// Poco::DataFormatException for a damaged extra field or missing values.
void applyZip64Extra(const std::string& extra, Poco::UInt64& size, Poco::UInt64& packedSize, Poco::UInt64* offset,
                     const std::string& name);

/// True when the extra field holds a zip64 field: the entry's data
/// descriptor then carries 8-byte sizes. Never throws.
bool hasZip64Extra(const std::string& extra);

} } }
