// Name, variant and four-part version of the application that talks to the store.
// A default-built record has empty texts and version 0.0.0.0.
#pragma once
#include "Drovane/Api.h"
#include <array>
#include <string>

namespace Drovane {

class DROVANE_API AppInformation {
public:
    using Version = std::array<int, 4>;

    AppInformation() = default;
    AppInformation(std::string name, std::string variant, const Version& version)
        : name_(std::move(name)), variant_(std::move(variant)), version_(version) {}
    AppInformation(std::string name, std::string variant, int v1, int v2, int v3, int v4)
        : name_(std::move(name)), variant_(std::move(variant)), version_{{v1, v2, v3, v4}} {}

    const std::string& getName() const { return name_; }
    const std::string& getVariant() const { return variant_; }
    const Version& getVersion() const { return version_; }
    // "1.2.3.4"
    std::string getVersionText() const;

private:
    std::string name_;
    std::string variant_;
    Version version_{{0, 0, 0, 0}};
};

}  // namespace Drovane
