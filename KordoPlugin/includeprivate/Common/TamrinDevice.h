// One USB programmer in the device registry: owns its command layer (TamrinDeviceLib) and
// one operation handler per operation code, maps the core library's slot names to the
// programmer's slot numbers, names the flash technologies and answers availability with a
// ping (or a running operation). Created by the TamrinDeviceEnumerator (on an open layer,
// or as the "updating" placeholder on a closed one) and owned by it through shared_ptr.
//
// executeOperation runs on the request's delivery thread, isAvailable on the thread that
// refreshes the device list, the handlers on their own threads.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "Common/KordoPluginDevice.h"

namespace KordoPlugin {

class TamrinDeviceLib;

class TamrinDevice : public Device {
public:
    // Slots tqc, fp, sd and the handlers for 0, 1, 3, 2, 5 and 6; takes the layer over.
    explicit TamrinDevice(std::unique_ptr<TamrinDeviceLib> lib);
    // Ends a running operation (cancel and join), then the handlers, then the layer
    // (which closes its handle).
    ~TamrinDevice() override;

    // tqc 0, fp 1, sd 3; any other name throws Exceptions::WrongArgument
    // "Unrecognized slot name " + name.
    std::uint16_t getSlotNumber(const std::string& slotName) const;
    // 3 "nand_tesca", 255 "nor_tesca"; any other throws WrongArgument
    // "Unrecognized card tech " + code.
    std::string getTescaType(std::uint16_t technology) const;
    // 3 and 4 true, 0 to 2 false; any other throws WrongArgument
    // "Unrecognized slot number " + number.
    bool isMediaSlot(std::uint16_t slot) const;

    // True while an operation runs on it (without a ping), else when the programmer
    // answers a ping.
    bool isAvailable() override;
    // Refuses a busy or updating device with Exceptions::DeviceBusyException
    // "Can't execute operation, device busy".
    void executeOperation(OperationCode code, const std::string& operationId,
                          Kavel::Event& request,
                          Drovane::EventListeners::RequestListener* listener) override;

    // The command layer, for the handlers, the finder and the device description.
    TamrinDeviceLib& getDeviceLib() const { return *lib_; }

private:
    std::map<std::string, std::uint16_t> slotNumbers_;
    std::map<std::uint16_t, std::string> technologyNames_;
    std::map<std::uint16_t, bool> mediaSlots_;
    std::unique_ptr<TamrinDeviceLib> lib_;
};

// Handler factories, one per operation code, each defined next to its handler class in
// src/Handlers/ (TamrinDevice<Op>Handler.cpp). Until a handler is linked in, a weak
// default answers null and the operation stays unsupported.
std::unique_ptr<CommandHandler> makeTamrinDeviceCardInfoHandler(Device* device);
std::unique_ptr<CommandHandler> makeTamrinDeviceChecksumCardHandler(Device* device);
std::unique_ptr<CommandHandler> makeTamrinDeviceReadFilesFromCardHandler(Device* device);
std::unique_ptr<CommandHandler> makeTamrinDeviceEraseCardHandler(Device* device);
std::unique_ptr<CommandHandler> makeTamrinDeviceVerifyCardHandler(Device* device);
std::unique_ptr<CommandHandler> makeTamrinDeviceWriteCardHandler(Device* device);

}  // namespace KordoPlugin
