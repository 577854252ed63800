/*
 * Turns dotted version texts and underscore-joined client identifiers into records with sscanf;
 * the identifier's last part goes through the same version parser.
 */
#include "core/AppVersion.h"

#include <cstdio>

#include "Gondal/Converter.h"

namespace AppVersion {

std::string current() { return "2.27.0.26"; }

std::array<int, 4> parse(const std::string& text) {
    // sscanf stops at the first mismatch and leaves the remaining numbers untouched, so these
    // zeros stand: "2.27" gives 2, 27, 0, 0.
    std::array<int, 4> version{{0, 0, 0, 0}};
    if (text.empty()) return version;
    std::sscanf(text.c_str(), "%d.%d.%d.%d", &version[0], &version[1], &version[2], &version[3]);
    return version;
}

Drovane::AppInformation parseAppInformation(const std::string& applicationId) {
    if (applicationId.empty()) return Drovane::AppInformation();
    const std::string lower = Gondal::Converter::lowerCase(applicationId);
    // Each part is read into a field of at most 255 characters; longer parts are cut.
    char name[256] = {0};
    char variant[256] = {0};
    char version[256] = {0};
    // "Foo_Bar_1.2" gives "foo", "bar" and 1, 2, 0, 0.
    std::sscanf(lower.c_str(), "%255[^_]_%255[^_]_%255s", name, variant, version);
    return Drovane::AppInformation(name, variant, parse(version));
}

}  // namespace AppVersion
