// The texts in the user's language.
#include "vtutil/CurrentLocale.h"

#include "vtutil/FileUtils.h"
#include "vtutil/LocaleFile.h"
#include "vtutil/Logging.h"
#include "vtutil/PropertiesFile.h"

#include <Poco/Exception.h>

#include <Poco/AutoPtr.h>
#include <Poco/Util/PropertyFileConfiguration.h>

namespace vt { namespace util {

namespace {

struct LocaleState
{
    std::string language = "en";
    std::string translationsPath;
    Poco::AutoPtr<Poco::Util::PropertyFileConfiguration> translations{new Poco::Util::PropertyFileConfiguration};
    bool loaded = false;
};

LocaleState& state()
{
    static LocaleState instance;
    return instance;
}

/// The error line is the path alone; the reason follows on a line of its own.
void logLoadFailure(const std::string& path, const std::string& reason)
{
    poco_error_f1(getLogger(), "Error: Loading text file %s", path);
    poco_debug_f1(getLogger(), "The translation file could not be loaded: %s", reason);
}

/// Loads the translation file of the language the locale file gives, once;
/// a failed load is not tried again.
void loadOnce()
{
    LocaleState& s = state();
    if (s.loaded) return;
    const std::string path = CurrentLocale::translationsFilePath();
    try
    {
        poco_information_f1(getLogger(), "Loading text file %s ", path);
        PropertiesFile::load(*s.translations, path);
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
    s.loaded = true;
}

}

std::string CurrentLocale::getText(const std::string& key)
{
    return getText(key, key);
}

std::string CurrentLocale::getText(const std::string& key, const std::string& defaultText)
{
    loadOnce();
    return state().translations->getRawString(key, defaultText);
}

std::string CurrentLocale::getLanguage()
{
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
        s.language = language.empty() ? "en" : language;
        s.translationsPath = FileUtils::join(FileUtils::getLibraryDirectory(), "translations_" + s.language + ".properties");
    }
    return s.translationsPath;
}

std::string CurrentLocale::localeFilePath()
{
    return FileUtils::join(FileUtils::getLibraryDirectory(), "locale");
}

} }
