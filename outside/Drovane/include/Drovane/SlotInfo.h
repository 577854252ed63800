// One slot of a card device: its name and type. Plain value.
#pragma once
#include "Drovane/Api.h"
#include <string>

namespace Drovane {

class DROVANE_API SlotInfo {
public:
    static const std::string SLOT_NAME_TQC;  // "tqc": the programmer's cartridge slot
    static const std::string SLOT_NAME_FP;   // "fp": the programmer's second flash slot
    static const std::string SLOT_NAME_SD;   // "sd": the SD-card slot
    static const std::string SLOT_TYPE_TQC;  // "cartridge"
    static const std::string SLOT_TYPE_FP;   // "flash"
    static const std::string SLOT_TYPE_SD;   // "sd"

    SlotInfo() = default;
    SlotInfo(std::string name, std::string type) : name_(std::move(name)), type_(std::move(type)) {}

    const std::string& getName() const { return name_; }
    const std::string& getType() const { return type_; }

private:
    std::string name_;
    std::string type_;
};

}  // namespace Drovane
