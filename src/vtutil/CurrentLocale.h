#pragma once

#include <string>

namespace vt { namespace util {

/// The texts of the user's language. The language comes from the locale file
/// "locale" in the library folder, the texts from "translations_<language>.properties"
/// beside it; when that file is missing or unreadable, from the file of the
/// language alone ("de" for "de_DE"), then from English. A key the file used
/// lacks is looked up in English before the key itself is shown. Loaded
/// once, at the first lookup; main thread only.
class CurrentLocale
{
public:
    CurrentLocale() = delete;

    /// The text of key, or key itself when neither the translations nor English have it.
    static std::string getText(const std::string& key);
    /// The text of key, or defaultText when neither the translations nor English have it.
    static std::string getText(const std::string& key, const std::string& defaultText);
    /// The current language code ("en" when the locale file gives none).
    static std::string getLanguage();
    /// Path of the current language's translation file; reads the locale
    /// file the first time, which fixes the language. Does not load the texts.
    static std::string translationsFilePath();
    /// Path of the locale file in the library folder.
    static std::string localeFilePath();
};

} }
