/*
 * Presents a Tamrin programmer as a Device with three named slots and one handler per operation
 * code. The constructor fills the lookup tables, takes over the device library and registers slots
 * and handlers; executeOperation() then leaves the running of an operation to startOperation().
 * Teardown goes the opposite way, with the running operation ended first and the library freed
 * last. The lookups translate between slot names, slot numbers and technology codes, and reject
 * values they don't know.
 */
#include "Common/TamrinDevice.h"

#include "Common/KordoPluginCommandHandler.h"
#include "Common/KordoPluginException.h"
#include "Common/TamrinDeviceLib.h"
#include "Drovane/DeviceInfo.h"
#include "Drovane/SlotInfo.h"

namespace KordoPlugin {

namespace {
const char* const SOURCE = KORDO_SOURCE("KordoPluginTamrinDevice");
}

// lib must not be null: its display name is read for the base class before the pointer is moved
// into lib_. Base classes are initialised before members, so that order is certain.
TamrinDevice::TamrinDevice(std::unique_ptr<TamrinDeviceLib> lib)
    : Device(lib->getDisplayName(), Drovane::DeviceInfo::DEVICE_TYPE_TAMRIN_PROGRAMMER),
      slotNumbers_{{Drovane::SlotInfo::SLOT_NAME_TQC, TAMRIN_SLOT_TQC},
                   {Drovane::SlotInfo::SLOT_NAME_FP, TAMRIN_SLOT_FP},
                   {Drovane::SlotInfo::SLOT_NAME_SD, TAMRIN_SLOT_SD}},
      technologyNames_{{TAMRIN_TECH_NOR, "nor_tesca"}, {TAMRIN_TECH_NAND, "nand_tesca"}},
      mediaSlots_{{TAMRIN_SLOT_TQC, false},
                  {TAMRIN_SLOT_FP, false},
                  {TAMRIN_SLOT_INTERNAL, false},
                  {TAMRIN_SLOT_SD, true},
                  {TAMRIN_SLOT_MEDIA2, true}},
      lib_(std::move(lib)) {
    addSlot(Drovane::SlotInfo(Drovane::SlotInfo::SLOT_NAME_TQC, Drovane::SlotInfo::SLOT_TYPE_TQC));
    addSlot(Drovane::SlotInfo(Drovane::SlotInfo::SLOT_NAME_FP, Drovane::SlotInfo::SLOT_TYPE_FP));
    addSlot(Drovane::SlotInfo(Drovane::SlotInfo::SLOT_NAME_SD, Drovane::SlotInfo::SLOT_TYPE_SD));
    // The handlers' registration: one factory per operation code (src/Handlers/).
    addHandler(OPERATION_CARD_INFO, makeTamrinDeviceCardInfoHandler(this));
    // Each factory receives this while the constructor is still running, so a factory must not
    // rely on handlers that are registered further down.
    addHandler(OPERATION_CHECKSUM, makeTamrinDeviceChecksumCardHandler(this));
    addHandler(OPERATION_READ_FILES, makeTamrinDeviceReadFilesFromCardHandler(this));
    addHandler(OPERATION_ERASE, makeTamrinDeviceEraseCardHandler(this));
    addHandler(OPERATION_VERIFY, makeTamrinDeviceVerifyCardHandler(this));
    addHandler(OPERATION_WRITE, makeTamrinDeviceWriteCardHandler(this));
}

TamrinDevice::~TamrinDevice() {
    // An operation may still run on this programmer: end it before its handler goes, and
    // the handlers before the layer they use.
    stopAndJoin();
    clearHandlers();
    clearSlots();
    lib_.reset();
}

// Only the three slots added in the constructor have names here. The internal and second media
// slots appear in mediaSlots_ alone, so they can be tested by number but not looked up by name.
std::uint16_t TamrinDevice::getSlotNumber(const std::string& slotName) const {
    auto found = slotNumbers_.find(slotName);
    if (found == slotNumbers_.end()) {
        KORDO_THROW(Exceptions::WrongArgument, "Unrecognized slot name " + slotName, SOURCE,
                    "KordoPlugin::TamrinDevice::getSlotNumber");
    }
    return found->second;
}

// Maps TAMRIN_TECH_NOR to "nor_tesca" and TAMRIN_TECH_NAND to "nand_tesca"; any other code throws
// WrongArgument instead of returning an empty name.
std::string TamrinDevice::getTescaType(std::uint16_t technology) const {
    auto found = technologyNames_.find(technology);
    if (found == technologyNames_.end()) {
        KORDO_THROW(Exceptions::WrongArgument,
                    "Unrecognized card tech " + std::to_string(technology), SOURCE,
                    "KordoPlugin::TamrinDevice::getTescaType");
    }
    return found->second;
}

// False is a real answer for a known slot, so an unknown number throws and cannot be mistaken for
// a slot without media.
bool TamrinDevice::isMediaSlot(std::uint16_t slot) const {
    auto found = mediaSlots_.find(slot);
    if (found == mediaSlots_.end()) {
        KORDO_THROW(Exceptions::WrongArgument, "Unrecognized slot number " + std::to_string(slot),
                    SOURCE, "KordoPlugin::TamrinDevice::isMediaSlot");
    }
    return found->second;
}

bool TamrinDevice::isAvailable() {
    // A running operation proves the programmer is there; a ping would only wait for the
    // operation's exchanges.
    if (getState() == DEVICE_BUSY) return true;
    // Any result other than BIOS_OK counts as absent, and
    // TamrinDeviceEnumerator::removeStaleDevices() then drops the device from its map.
    return lib_->zelPing() == BIOS_OK;
}

void TamrinDevice::executeOperation(OperationCode code, const std::string& operationId,
                                    Kavel::Event& request,
                                    Drovane::EventListeners::RequestListener* listener) {
    startOperation(code, operationId, request, listener, SOURCE,
                   "KordoPlugin::TamrinDevice::executeOperation", true);
}

// Weak defaults: until a handler is linked in its operation is unsupported.
__attribute__((weak)) std::unique_ptr<CommandHandler> makeTamrinDeviceCardInfoHandler(Device*) {
    return nullptr;
}
// A normal definition with the same signature replaces a weak one at link time, with no change to
// the constructor. If that definition sits in a static library, the linker does not fetch it just
// to replace a weak one, so its object file must be linked in some other way.
__attribute__((weak)) std::unique_ptr<CommandHandler> makeTamrinDeviceChecksumCardHandler(Device*) {
    return nullptr;
}
__attribute__((weak)) std::unique_ptr<CommandHandler> makeTamrinDeviceReadFilesFromCardHandler(
    Device*) {
    return nullptr;
}
__attribute__((weak)) std::unique_ptr<CommandHandler> makeTamrinDeviceEraseCardHandler(Device*) {
    return nullptr;
}
__attribute__((weak)) std::unique_ptr<CommandHandler> makeTamrinDeviceVerifyCardHandler(Device*) {
    return nullptr;
}
__attribute__((weak)) std::unique_ptr<CommandHandler> makeTamrinDeviceWriteCardHandler(Device*) {
    return nullptr;
}

}  // namespace KordoPlugin
