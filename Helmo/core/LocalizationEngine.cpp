#include "core/LocalizationEngine.h"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include <unicode/locid.h>
#include <unicode/ures.h>
#include <unicode/unistr.h>

#include "Pexo/Logger.h"
#include "core/ApplicationContext.h"
#include "core/LabelBundleCheck.h"
#include "core/LabelBundleCopy.h"
#include "platform/FileUtils.h"

namespace Localization {

namespace {
const char LOAD_TAG[] = "Orvik::DrovaneAppl::Localization::LocalizationEngine::loadLocale";
const char LABELS_TAG[] = "Orvik::DrovaneAppl::Localization::LocalizationEngine::getLabels";

enum class FileRead { READ, MISSING, FAILED };

FileRead readBundle(const std::string& path, std::string& bytes) {
    std::error_code error;
    const std::filesystem::file_status state = std::filesystem::status(path, error);
    if (state.type() == std::filesystem::file_type::not_found) return FileRead::MISSING;
    std::ifstream in(path, std::ios::binary);
    if (error || !std::filesystem::is_regular_file(state) || !in) return FileRead::FAILED;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return in.bad() ? FileRead::FAILED : FileRead::READ;
}
}  // namespace

const char LocalizationEngine::DEFAULT_LOCALE[] = "en_EN";

LocalizationEngine::LocalizationEngine(const std::string& locale)
    : LocalizationEngine(locale, ApplicationContext::getInstance().getConfiguration().getDocumentRoot() +
                                     pathSeparator() + "i18n") {}

LocalizationEngine::LocalizationEngine(const std::string& locale, const std::string& bundleFolder)
    : locale_(locale.empty() ? DEFAULT_LOCALE : locale), bundleFolder_(bundleFolder) {}

bool LocalizationEngine::isLocaleId(const std::string& text) {
    // Letters {2,3}, then at most three parts of "_" or "-" and {1,8} letters or digits.
    size_t part = 0;
    size_t length = 0;
    for (char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '_' || c == '-') {
            if ((part == 0 && length < 2) || length == 0 || ++part > 3) return false;
            length = 0;
        } else if (std::isalpha(u) || (part > 0 && std::isdigit(u))) {
            if (++length > (part == 0 ? 3u : 8u)) return false;
        } else {
            return false;
        }
    }
    return part == 0 ? length >= 2 : length >= 1;
}

std::string LocalizationEngine::cutUtf8(const std::string& text, size_t limit) {
    if (text.size() <= limit) return text;
    size_t end = limit;
    // Step back over continuation bytes to the start of the character that does not fit.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

// The locale and its parents ("de_DE", "de"), the names ICU itself would try first. ICU's
// later fall-backs (the default locale, root) are not taken: the engine answers those with
// DEFAULT_LOCALE, as it did when ICU reported them.
std::vector<std::string> LocalizationEngine::bundleChain(const std::string& locale) {
    std::vector<std::string> names;
    for (std::string name = icu::Locale(locale.c_str()).getName(); !name.empty();) {
        names.push_back(name);
        const size_t cut = name.rfind('_');
        name = cut == std::string::npos ? std::string() : name.substr(0, cut);
    }
    return names;
}

bool LocalizationEngine::open(std::unique_ptr<icu::ResourceBundle>& bundle, UErrorCode& status,
                              const std::string& locale) const {
    bundle.reset();
    status = U_MISSING_RESOURCE_ERROR;
    for (const std::string& name : bundleChain(locale)) {
        const std::string path = bundleFolder_ + pathSeparator() + name + ".res";
        // Read once: the bytes checked here are the bytes ICU gets, through a private copy.
        std::string bytes;
        const FileRead read = readBundle(path, bytes);
        if (read == FileRead::MISSING) continue;
        if (read == FileRead::FAILED || !isSoundLabelBundle(bytes)) {
            Pexo::Logger::instance().log(6, LOAD_TAG, "Label bundle " + path + " is damaged; not read");
            status = U_INVALID_FORMAT_ERROR;
            return false;
        }
        const std::string copy = bundleCopyFolder(bytes);
        if (copy.empty()) {
            Pexo::Logger::instance().log(6, LOAD_TAG, "Label bundle " + path + " could not be copied; not read");
            status = U_FILE_ACCESS_ERROR;
            return false;
        }
        status = U_ZERO_ERROR;
        icu::LocalUResourceBundlePointer direct(ures_openDirect(copy.c_str(), BUNDLE_COPY_NAME, &status));
        if (U_FAILURE(status)) return false;
        bundle = std::make_unique<icu::ResourceBundle>(direct.getAlias(), status);
        if (U_FAILURE(status)) bundle.reset();
        return bundle != nullptr;
    }
    return false;
}

void LocalizationEngine::loadLocale(std::unique_ptr<icu::ResourceBundle>& bundle,
                                    UErrorCode& status, const std::string& locale) const {
    // The locale becomes part of a file name: only a plain locale id is looked up.
    if (isLocaleId(locale) && open(bundle, status, locale)) return;
    Pexo::Logger::instance().logTagf(5, LOAD_TAG,
                                     "Requested locale %s, but not found. Trying with locale %s.",
                                     locale.c_str(), DEFAULT_LOCALE);
    if (open(bundle, status, DEFAULT_LOCALE)) return;
    Pexo::Logger::instance().log(6, LOAD_TAG, "English locale not found!");
    bundle.reset();
    if (U_SUCCESS(status)) status = U_MISSING_RESOURCE_ERROR;
}

void LocalizationEngine::getLabels(std::map<std::string, std::string>& labels) const {
    std::unique_ptr<icu::ResourceBundle> bundle;
    UErrorCode status = U_ZERO_ERROR;
    loadLocale(bundle, status, std::string(locale_));
    if (U_FAILURE(status) || !bundle) return;
    bundle->resetIterator();
    while (bundle->hasNext()) {
        const char* key = nullptr;
        status = U_ZERO_ERROR;
        icu::UnicodeString text = bundle->getNextString(&key, status);
        if (U_FAILURE(status) || !key) {
            // A label bundle holds plain strings; anything else ends the list.
            Pexo::Logger::instance().log(5, LABELS_TAG, "Bundle entry is not a text; labels end here");
            break;
        }
        // The answer is JSON, so the label goes out as UTF-8 whatever the process locale.
        std::string utf8;
        text.toUTF8String(utf8);
        labels.emplace(key, cutUtf8(utf8, LABEL_LIMIT));
    }
}

}  // namespace Localization
