// Loads plug-in libraries and keeps the providers they register. A type must be accepted
// (acceptProviderType) before providers of that type are kept; add owns what it accepts
// and deletes what it refuses. Libraries are never unloaded: the objects they create live
// as long as the process. Used on one thread at a time (the core library's worker).
#pragma once
#include <map>
#include <string>
#include <vector>

#include "pluma/Provider.h"

namespace pluma {

class __attribute__((visibility("default"))) Host {
public:
    Host() = default;
    ~Host();  // deletes the providers; the libraries stay loaded
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // Providers of this type are kept when their version lies in [lowestVersion, version].
    void acceptProviderType(const std::string& type, unsigned int version,
                            unsigned int lowestVersion = 0);

    // Takes ownership of provider: true when it was kept, false when refused (and deleted).
    bool add(Provider* provider);

    // Opens the library at path and calls its export
    //   extern "C" bool connectToPlumaHost(pluma::Host& host);
    // False, with getLastError() telling why, when the file cannot be opened, the export is
    // missing or it returns false.
    bool load(const std::string& path);
    const std::string& getLastError() const { return lastError_; }

    // The providers kept for type, in the order they were added.
    std::vector<Provider*> getProviders(const std::string& type) const;

private:
    struct Accepted {
        unsigned int version;
        unsigned int lowestVersion;
    };
    std::map<std::string, Accepted> accepted_;
    std::map<std::string, std::vector<Provider*>> providers_;
    std::string lastError_;
};

}  // namespace pluma

// The signature of the export a plug-in library defines.
extern "C" {
typedef bool (*PlumaConnectFunction)(pluma::Host& host);
}
