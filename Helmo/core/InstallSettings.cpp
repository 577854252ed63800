/*
 * Loads one JSON file over a set of defaults, so a file that fails to load, or whose root is not
 * an object, gives those defaults instead of an error.
 */
#include "core/InstallSettings.h"

#include "Ruvel/JSONDocument.h"

InstallSettings InstallSettings::readFrom(const std::string& folder) {
    InstallSettings settings;
    settings.localHost = "localhost";
    Ruvel::JSONDocument file;
    try {
        file.load(folder + "/install.config");
    } catch (const std::exception&) {
        return settings;
    }
    Ruvel::TaggedValue root = file.getDocument();
    if (!root.isObject()) return settings;
    auto text = [&root](const char* key) {
        Ruvel::TaggedValue value = root.get(key);
        return value.isString() ? value.asString() : std::string();
    };
    settings.defaultUser = text("default_user");
    settings.defaultPassword = text("default_password");
    settings.applicationKey = text("application_key");
    settings.storeHost = text("store_host");
    settings.ciHost = text("ci_host");
    settings.devStoreHost = text("dev_store_host");
    // An absent member keeps "localhost", but a present one that is not a string, such as 5, makes
    // the host empty.
    if (root.has("local_host")) settings.localHost = text("local_host");
    return settings;
}
