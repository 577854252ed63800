// Settings supplied with the installation, never built into the program: the default
// account's user name and password, the application key of the web services and the
// hosts of the store's servers. Read once from the JSON file "install.config" in the
// data folder (every value a string; see Helmo/README.md); a missing file, member or
// unreadable file leaves the value empty. The values are secrets: never log them.
#pragma once
#include <string>

struct InstallSettings {
    std::string defaultUser;      // "default_user"
    std::string defaultPassword;  // "default_password"
    std::string applicationKey;   // "application_key"
    std::string storeHost;        // "store_host": the chart-store server
    std::string ciHost;           // "ci_host": the continuous-integration server
    std::string devStoreHost;     // "dev_store_host": the development store server
    std::string localHost;        // "local_host": the local computer, "localhost" when absent

    // Reads folder + "/install.config". Never throws.
    static InstallSettings readFrom(const std::string& folder);
};
