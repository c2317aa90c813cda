// Reads the user's language as the Java launcher stores it.
#include "vtutil/LocaleFile.h"

#include <fstream>

namespace vt { namespace util {

namespace {

// A serialised locale is well under this; a larger file is not one.
const std::size_t LOCALE_MAX_SIZE = 256;

}

std::string LocaleFile::readLocale(const std::string& path)
{
    // Texts are 0x74, a two-byte length and the bytes; the locale's hash code
    // (four 0xFF bytes) comes just before the country, and the language is
    // normally the last text written out in full.
    std::ifstream in(path, std::ios::binary);
    if (!in) return "";
    char bytes[LOCALE_MAX_SIZE];
    in.read(bytes, LOCALE_MAX_SIZE);
    return parse(std::string(bytes, static_cast<std::size_t>(in.gcount())));
}

std::string LocaleFile::parse(const std::string& bytes)
{
    if (bytes.size() >= LOCALE_MAX_SIZE) return "";
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    const int n = static_cast<int>(bytes.size());
    if (n < 2 || b[0] != 0xAC || b[1] != 0xED) return "";

    // A text whose length runs past the bytes read counts as absent.
    auto textAt = [&](int lengthIndex) -> std::string {
        if (lengthIndex >= n) return "";
        const int length = static_cast<signed char>(b[lengthIndex]);
        if (length <= 0 || lengthIndex + 1 + length > n) return "";
        return std::string(reinterpret_cast<const char*>(b + lengthIndex + 1), length);
    };

    int i = n - 5;
    while (i >= 0 && !(b[i] == 0x74 && b[i + 1] == 0x00)) --i;
    if (i <= 0) return "";
    std::string result = textAt(i + 2);

    int j = i - 1;
    while (j >= 0 && !(b[j] == 0xFF && b[j + 1] == 0xFF)) --j;
    if (j <= 0) return result;

    std::string country;
    if (j + 4 < n && b[j + 2] == 0x74 && b[j + 3] == 0x00) country = textAt(j + 4);
    if (!country.empty()) result += "_" + country;
    return result;
}

} }
