// One card device in the list-devices answer: name, type, slots, status word and a
// description. Plain value.
#pragma once
#include "Drovane/Api.h"
#include <string>
#include <vector>

#include "Drovane/SlotInfo.h"

namespace Drovane {

// Carries one card device's details as a value that owns its texts and slots, so copies are
// independent. Name and type come from the constructor and have no setters; slots, status and
// description start empty and are filled in afterwards.
class DROVANE_API DeviceInfo {
public:
    static const std::string DEVICE_TYPE_COMMERCIAL_READER;  // "commercial_reader"
    static const std::string DEVICE_TYPE_TAMRIN_PROGRAMMER;  // "tamrin_programmer"

    DeviceInfo() = default;
    DeviceInfo(std::string name, std::string type) : name_(std::move(name)), type_(std::move(type)) {}

    // The getters return references into this object: they must not outlive it, and a later setter
    // call changes what they show.
    const std::string& getName() const { return name_; }
    const std::string& getType() const { return type_; }
    const std::vector<SlotInfo>& getSlots() const { return slots_; }
    const std::string& getStatus() const { return status_; }
    const std::string& getDescription() const { return description_; }

    // Replaces the whole slot list with a copy; nothing is merged with the earlier slots.
    void setSlots(const std::vector<SlotInfo>& slots) { slots_ = slots; }
    void setStatus(const std::string& status) { status_ = status; }
    void setDescription(const std::string& description) { description_ = description; }

private:
    std::string name_;
    std::string type_;
    std::vector<SlotInfo> slots_;
    std::string status_;
    std::string description_;
};

using DeviceInfoList = std::vector<DeviceInfo>;

}  // namespace Drovane
