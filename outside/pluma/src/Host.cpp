/*
 * Connects plug-in libraries to the host: load opens a library and passes this host to its export,
 * which can call back into add to hand over providers. The version range set by acceptProviderType
 * is checked only inside add, so it must be set before load. Both maps are keyed by the provider's
 * type string.
 */
#include "pluma/Host.h"

#include <dlfcn.h>

#include <exception>

namespace pluma {

Provider::~Provider() = default;

Host::~Host() {
    for (auto& entry : providers_)
        for (Provider* provider : entry.second) delete provider;
}

void Host::acceptProviderType(const std::string& type, unsigned int version,
                              unsigned int lowestVersion) {
    // A second call for a type replaces its range; providers already kept are not checked again.
    accepted_[type] = Accepted{version, lowestVersion};
}

bool Host::add(Provider* provider) {
    if (!provider) return false;
    const std::string type = provider->plugType();
    auto it = accepted_.find(type);
    const unsigned int version = provider->getVersion();
    // Both bounds are inclusive: with version 5 and lowestVersion 3, a provider of version 3 or 5
    // is kept, 2 or 6 deleted. The end() test comes first because it->second is invalid there.
    if (it == accepted_.end() || version > it->second.version ||
        version < it->second.lowestVersion) {
        delete provider;
        return false;
    }
    providers_[type].push_back(provider);
    return true;
}

bool Host::load(const std::string& path) {
    lastError_.clear();
    // RTLD_NOW: a plug-in with an unresolved symbol is refused here, not at its first call.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        lastError_ = "Cannot load plug-in " + path + ": " + (why ? why : "unknown error");
        return false;
    }
    // Clears any stale error, so the text read after dlsym belongs to this lookup.
    dlerror();
    void* symbol = dlsym(handle, "connectToPlumaHost");
    if (!symbol) {
        const char* why = dlerror();
        lastError_ = "Plug-in " + path + " has no export connectToPlumaHost" +
                     (why ? std::string(": ") + why : std::string());
        return false;  // the library stays loaded: unloading it buys nothing here
    }
    auto connect = reinterpret_cast<PlumaConnectFunction>(symbol);
    try {
        // Providers added before a refusal or exception stay kept; nothing is rolled back.
        if (!connect(*this)) {
            lastError_ = "Plug-in " + path + " refused to connect";
            return false;
        }
    } catch (const std::exception& e) {
        lastError_ = "Plug-in " + path + " failed to connect: " + e.what();
        return false;
    } catch (...) {
        lastError_ = "Plug-in " + path + " failed to connect";
        return false;
    }
    return true;
}

std::vector<Provider*> Host::getProviders(const std::string& type) const {
    auto it = providers_.find(type);
    // The vector is a copy, but its pointers still belong to the host.
    return it == providers_.end() ? std::vector<Provider*>() : it->second;
}

}  // namespace pluma
