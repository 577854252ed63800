#include "Common/KordoPluginDevice.h"

#include "Common/KordoPluginCommandHandler.h"
#include "Common/KordoPluginException.h"
#include "Drovane/SlotInfo.h"

namespace KordoPlugin {

Device::Device(const std::string& name, const std::string& type) : name_(name), type_(type) {}

Device::~Device() = default;

bool Device::isAvailable() { return true; }

DeviceState Device::getState() const {
    ScopedLock lock(stateLock_);
    return state_;
}

void Device::setState(DeviceState state) {
    ScopedLock lock(stateLock_);
    state_ = state;
}

std::string Device::getCurrentOperationId() const {
    ScopedLock lock(stateLock_);
    return operationId_;
}

CommandHandler* Device::currentHandler() const {
    ScopedLock lock(stateLock_);
    return currentHandler_;
}

void Device::cancelOperation() {
    CommandHandler* handler = nullptr;
    {
        ScopedLock lock(stateLock_);
        if (state_ == DEVICE_BUSY) handler = currentHandler_;
    }
    // No lock is held while the handler stops.
    if (handler) handler->stop();
}

bool Device::stopWithin(unsigned long ms) {
    CommandHandler* handler = currentHandler();
    return handler == nullptr || handler->stopWithin(ms);
}

void Device::stopAndJoin() {
    // The operation lock keeps a new start out while the running one ends.
    ScopedLock lock(operationLock_);
    cancelOperation();
    if (CommandHandler* handler = currentHandler()) handler->waitUntilFinished();
}

void Device::startOperation(OperationCode code, const std::string& operationId,
                            Kavel::Event& request,
                            Drovane::EventListeners::RequestListener* listener,
                            const char* sourceFile, const char* function,
                            bool refuseUpdating) {
    ScopedLock lock(operationLock_);
    const DeviceState state = getState();
    if (state == DEVICE_BUSY || (refuseUpdating && state == DEVICE_UPDATING)) {
        KORDO_THROW(Exceptions::DeviceBusyException, "Can't execute operation, device busy",
                    sourceFile, function);
    }
    auto found = handlers_.find(code);
    if (found == handlers_.end()) {
        KORDO_THROW(Exceptions::UnsupportedOperationException, "Unsupported operation",
                    sourceFile, function);
    }
    CommandHandler* handler = found->second.get();
    // The previous run of any handler has set the device ready but may not have ended its
    // run yet: wait for it before a handler is prepared again.
    if (CommandHandler* previous = currentHandler()) previous->waitUntilFinished();
    handler->waitUntilFinished();
    {
        ScopedLock stateLock(stateLock_);
        operationId_ = operationId;
        currentHandler_ = handler;
    }
    handler->resetForStart();
    handler->prepare(request, listener);
    // Busy before the run is handed over, so the request needs no answer from the thread;
    // the run marks the device ready when it ends.
    setState(DEVICE_BUSY);
    try {
        handler->start();
    } catch (...) {
        setState(state);
        throw;
    }
}

void Device::HandlerDelete::operator()(CommandHandler* handler) const {
    handler->waitUntilFinished();
    delete handler;
}

void Device::addHandler(OperationCode code, std::unique_ptr<CommandHandler> handler) {
    if (handler) handlers_[code].reset(handler.release());
}

void Device::clearHandlers() {
    {
        ScopedLock lock(stateLock_);
        currentHandler_ = nullptr;
    }
    handlers_.clear();
}

void Device::addSlot(const Drovane::SlotInfo& slot) { slots_.push_back(slot); }

void Device::clearSlots() { slots_.clear(); }

}  // namespace KordoPlugin
