// A card device: a card reader (CardReaderDevice) or the USB programmer. It owns one
// operation handler per operation code and runs at most one operation at a time, each on
// its handler's own thread. Devices are owned by their enumerator through shared_ptr; a
// listener that looked one up keeps it alive while it uses it.
//
// executeOperation runs on the thread that delivers the request, the handler on its own
// thread, cancelOperation on the thread that delivers the cancel request.
// Lock order: the operation lock before the state lock; the state lock is held for single
// reads and writes only.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Common/KordoPluginCriticalSection.h"

namespace Kavel {
class Event;
}
namespace Drovane {
class SlotInfo;
}
namespace Drovane::EventListeners {
class RequestListener;
}

namespace KordoPlugin {

class CommandHandler;

// Key of every device's handler table.
using OperationCode = int32_t;
enum : OperationCode {
    OPERATION_CARD_INFO = 0,
    OPERATION_CHECKSUM = 1,
    OPERATION_ERASE = 2,
    OPERATION_READ_FILES = 3,
    OPERATION_VERIFY = 5,
    OPERATION_WRITE = 6,
};

using DeviceState = int32_t;
enum : DeviceState { DEVICE_READY = 0, DEVICE_BUSY = 1, DEVICE_UPDATING = 2 };

class Device {
public:
    Device(const std::string& name, const std::string& type);
    // Does not touch the handlers: a concrete device calls stopAndJoin() and then
    // clearHandlers() in its own destructor, while its handlers' threads can still end.
    virtual ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    virtual bool isAvailable();
    // Marks the device busy and hands the operation to its handler's thread.
    // Throws Exceptions::DeviceBusyException or Exceptions::UnsupportedOperationException;
    // both leave the device as it was.
    virtual void executeOperation(OperationCode code, const std::string& operationId,
                                  Kavel::Event& request,
                                  Drovane::EventListeners::RequestListener* listener) = 0;
    // When busy, asks the current handler to stop; returns at once.
    virtual void cancelOperation();

    // Cancels a running operation and waits until its thread has ended. Safe from any
    // thread but the handler's own, and more than once.
    void stopAndJoin();
    // Asks the running operation to stop and waits up to ms for it; true when none runs
    // any more. Takes no lock a stuck operation could hold.
    bool stopWithin(unsigned long ms);

    DeviceState getState() const;
    void setState(DeviceState state);

    const std::string& getName() const { return name_; }
    const std::string& getType() const { return type_; }
    const std::vector<Drovane::SlotInfo>& getSlots() const { return slots_; }
    std::string getCurrentOperationId() const;
    bool hasHandler(OperationCode code) const { return handlers_.count(code) != 0; }

protected:
    // The start protocol shared by both device kinds: under the operation lock refuse a
    // busy device (and an updating one when refuseUpdating), find the handler, record the
    // operation, prepare, mark the device busy and hand the run to the handler's thread.
    // sourceFile/function name the concrete device's throw sites.
    void startOperation(OperationCode code, const std::string& operationId,
                        Kavel::Event& request,
                        Drovane::EventListeners::RequestListener* listener,
                        const char* sourceFile, const char* function, bool refuseUpdating);

    // A null handler is skipped (its operation then stays unsupported).
    void addHandler(OperationCode code, std::unique_ptr<CommandHandler> handler);
    // Deletes the handlers; call only after stopAndJoin().
    void clearHandlers();
    void addSlot(const Drovane::SlotInfo& slot);
    void clearSlots();

private:
    // Deletes a handler once its thread has ended, so that none of its members goes while
    // its operation still runs.
    struct HandlerDelete {
        void operator()(CommandHandler* handler) const;
    };

    CommandHandler* currentHandler() const;

    mutable CriticalSection_T stateLock_;  // guards state_, currentHandler_, operationId_
    DeviceState state_ = DEVICE_READY;
    CommandHandler* currentHandler_ = nullptr;  // one of handlers_, or null
    std::map<OperationCode, std::unique_ptr<CommandHandler, HandlerDelete>> handlers_;
    std::vector<Drovane::SlotInfo> slots_;
    std::string name_;
    std::string type_;
    std::string operationId_;
    CriticalSection_T operationLock_;  // serialises starts (and stopAndJoin)
};

using DevicePtr = std::shared_ptr<Device>;

}  // namespace KordoPlugin
