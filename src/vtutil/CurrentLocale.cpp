// The texts in the user's language.
#include "vtutil/CurrentLocale.h"

#include "vtutil/FileUtils.h"
#include "vtutil/LocaleFile.h"
#include "vtutil/Logging.h"
#include "vtutil/PropertiesFile.h"

#include <Poco/AutoPtr.h>
#include <Poco/Exception.h>
#include <Poco/Util/PropertyFileConfiguration.h>

#include <algorithm>
#include <vector>

namespace vt { namespace util {

namespace {

/// The language whose texts stand in for any the player's file lacks.
const char* const FALLBACK_LANGUAGE = "en";

struct LocaleState
{
    std::string language = FALLBACK_LANGUAGE;
    std::string translationsPath;
    Poco::AutoPtr<Poco::Util::PropertyFileConfiguration> translations{new Poco::Util::PropertyFileConfiguration};
    /// The English texts, loaded at the first key the file used lacks.
    Poco::AutoPtr<Poco::Util::PropertyFileConfiguration> fallback;
    std::string usedPath;
    bool loaded = false;
    bool fallbackTried = false;
};

// Built at the first call, so it does not depend on the order in which static objects of other
// files are set up.
LocaleState& state()
{
    static LocaleState instance;
    return instance;
}

std::string translationsFileOf(const std::string& language)
{
    return FileUtils::join(FileUtils::getLibraryDirectory(), "translations_" + language + ".properties");
}

/// The error line is the path alone; the reason follows on a line of its own.
void logLoadFailure(const std::string& path, const std::string& reason)
{
    poco_error_f1(getLogger(), "Error: Loading text file %s", path);
    poco_debug_f1(getLogger(), "The translation file could not be loaded: %s", reason);
}

/// The texts of the file at path, or null when it cannot be loaded whole.
Poco::AutoPtr<Poco::Util::PropertyFileConfiguration> loadTexts(const std::string& path)
{
    try
    {
        poco_information_f1(getLogger(), "Loading text file %s ", path);
        Poco::AutoPtr<Poco::Util::PropertyFileConfiguration> texts(new Poco::Util::PropertyFileConfiguration);
        PropertiesFile::load(*texts, path);
        return texts;
    }
    catch (const Poco::Exception& e)
    {
        logLoadFailure(path, e.displayText());
    }
    catch (const std::exception& e)
    {
        logLoadFailure(path, e.what());
    }
    catch (...)
    {
        logLoadFailure(path, "unknown exception");
    }
    return nullptr;
}

/// The files to try, best first: the exact language ("de_DE"), the language
/// alone ("de"), then English. A PC's locale names a country far more often
/// than a drive carries a file for it.
std::vector<std::string> filesToTry(const std::string& language, const std::string& exactPath)
{
    std::vector<std::string> paths{exactPath};
    const auto add = [&](const std::string& path) {
        if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(path);
    };
    const std::string::size_type country = language.find('_');
    if (country != std::string::npos && country > 0) add(translationsFileOf(language.substr(0, country)));
    add(translationsFileOf(FALLBACK_LANGUAGE));
    return paths;
}

/// Loads the first translation file that can be loaded, once; a failed load
/// is not tried again.
void loadOnce()
{
    LocaleState& s = state();
    if (s.loaded) return;
    const std::string exactPath = CurrentLocale::translationsFilePath();
    for (const auto& path : filesToTry(s.language, exactPath))
    {
        const auto texts = loadTexts(path);
        if (texts.isNull()) continue;
        s.translations = texts;
        s.usedPath = path;
        poco_information_f1(getLogger(), "Texts shown from %s", path);
        break;
    }
    if (s.usedPath == translationsFileOf(FALLBACK_LANGUAGE)) s.fallback = s.translations;
    s.loaded = true;
}

/// The English texts, loaded at the first need when another file is in use;
/// never tried twice.
const Poco::Util::PropertyFileConfiguration* fallbackTexts()
{
    LocaleState& s = state();
    // With no file in use, English was tried already.
    if (s.fallback.isNull() && !s.fallbackTried && !s.usedPath.empty())
    {
        s.fallbackTried = true;
        s.fallback = loadTexts(translationsFileOf(FALLBACK_LANGUAGE));
    }
    return s.fallback.get();
}

}

std::string CurrentLocale::getText(const std::string& key)
{
    return getText(key, key);
}

std::string CurrentLocale::getText(const std::string& key, const std::string& defaultText)
{
    loadOnce();
    const LocaleState& s = state();
    if (s.translations->has(key)) return s.translations->getRawString(key);
    // A key the player's file lacks is better shown in English than as the key.
    const auto* english = fallbackTexts();
    if (english != nullptr && english != s.translations.get()) return english->getRawString(key, defaultText);
    return defaultText;
}

std::string CurrentLocale::getLanguage()
{
    // Needed before the language is read, which is otherwise still the initial "en".
    loadOnce();
    return state().language;
}

std::string CurrentLocale::translationsFilePath()
{
    // The locale file is read once: the language, and with it the file,
    // stays what the first lookup found.
    LocaleState& s = state();
    if (s.translationsPath.empty())
    {
        const std::string language = LocaleFile::readLocale(localeFilePath());
        s.language = language.empty() ? FALLBACK_LANGUAGE : language;
        s.translationsPath = translationsFileOf(s.language);
    }
    return s.translationsPath;
}

std::string CurrentLocale::localeFilePath()
{
    return FileUtils::join(FileUtils::getLibraryDirectory(), "locale");
}

} }
