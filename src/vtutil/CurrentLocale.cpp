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
    Poco::AutoPtr<Poco::Util::PropertyFileConfiguration> translations{new Poco::Util::PropertyFileConfiguration};
    bool loaded = false;
};

LocaleState& state()
{
    static LocaleState instance;
    return instance;
}

/// The error line is the path alone; the reason follows on a line of its own.
void logLoadFailure(const std::string& reason)
{
    poco_error_f1(getLogger(), "Error: Loading text file %s", CurrentLocale::translationsFilePath());
    poco_debug_f1(getLogger(), "The translation file could not be loaded: %s", reason);
}

void loadOnce()
{
    LocaleState& s = state();
    if (s.loaded) return;
    try
    {
        poco_information_f1(getLogger(), "Loading text file %s ", CurrentLocale::translationsFilePath());
        PropertiesFile::load(*s.translations, CurrentLocale::translationsFilePath());
    }
    catch (const Poco::Exception& e)
    {
        logLoadFailure(e.displayText());
    }
    catch (const std::exception& e)
    {
        logLoadFailure(e.what());
    }
    catch (...)
    {
        logLoadFailure("unknown exception");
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
    LocaleState& s = state();
    s.language = LocaleFile::read(localeFilePath());
    if (s.language.empty()) s.language = "en";
    static const std::string path =
        FileUtils::join(FileUtils::getLibraryDirectory(), "translations_" + s.language + ".properties");
    return path;
}

std::string CurrentLocale::localeFilePath()
{
    static const std::string path = FileUtils::join(FileUtils::getLibraryDirectory(), "locale");
    return path;
}

} }
