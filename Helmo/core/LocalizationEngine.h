// Reads the user-interface labels of one language from the ICU resource bundles in the
// "i18n" folder of the web front's document root. The labels listener builds one engine per
// request (on the web server's thread); an engine is used by one thread and keeps nothing
// open between calls.
#pragma once
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <unicode/resbund.h>

namespace Localization {

class LocalizationEngine {
public:
    static const char DEFAULT_LOCALE[];  // "en_EN"
    static const size_t LABEL_LIMIT = 4095;  // bytes of one label text

    // locale: the requested locale id; empty asks for DEFAULT_LOCALE. The bundle folder is
    // fixed here from the configuration's document root.
    explicit LocalizationEngine(const std::string& locale);
    // For a bundle folder of the caller's choice (tests, other roots).
    LocalizationEngine(const std::string& locale, const std::string& bundleFolder);

    // Fills labels (key -> UTF-8 text) with the labels of the engine's locale, falling back
    // to DEFAULT_LOCALE; leaves it untouched when no bundle can be opened. A key already in
    // the map keeps its text; a text longer than LABEL_LIMIT bytes is cut at the last whole
    // character that fits.
    void getLabels(std::map<std::string, std::string>& labels) const;

    // Opens the first bundle of the locale's chain, or of DEFAULT_LOCALE's when the locale has
    // none or is not a plain locale id. A damaged first bundle is not opened. status is a
    // failure when neither opened (bundle is then null).
    void loadLocale(std::unique_ptr<icu::ResourceBundle>& bundle, UErrorCode& status,
                    const std::string& locale) const;

    const std::string& getLocale() const { return locale_; }
    const std::string& getBundleFolder() const { return bundleFolder_; }

    // A locale id such as "en", "en_EN", "de-DE" or "zh_Hant_TW": letters, then up to three
    // "_"/"-" parts of letters and digits. Nothing that could name another file.
    static bool isLocaleId(const std::string& text);
    // The longest prefix of UTF-8 text of at most limit bytes that ends on a whole character.
    static std::string cutUtf8(const std::string& text, size_t limit);

    // The names of the bundle files looked for, in order, for locale (without ".res").
    static std::vector<std::string> bundleChain(const std::string& locale);

private:
    bool open(std::unique_ptr<icu::ResourceBundle>& bundle, UErrorCode& status,
              const std::string& locale) const;

    std::string locale_;
    std::string bundleFolder_;
};

}  // namespace Localization
