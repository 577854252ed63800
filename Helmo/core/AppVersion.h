// The application's version and the client applications' identifiers: the version text
// the program gives the core library and the client applications, and the parsers of
// version texts and of "name_variant_version" identifiers. Pure functions, any thread.
#pragma once
#include <array>
#include <string>

#include "Drovane/AppInformation.h"

namespace AppVersion {

// The application's version text "2.27.0.26" (the settings, the invitation).
std::string current();
// Four numbers of "%d.%d.%d.%d"; missing ones are 0.
std::array<int, 4> parse(const std::string& text);
// "name_variant_version", lower-cased; empty text gives the empty record.
Drovane::AppInformation parseAppInformation(const std::string& applicationId);

}  // namespace AppVersion
