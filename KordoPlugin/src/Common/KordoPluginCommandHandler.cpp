/*
 * Controls the thread of one device operation; whether _run returns or throws, the device is set
 * ready afterwards.
 */
#include "Common/KordoPluginCommandHandler.h"

#include "Common/KordoPluginDevice.h"

namespace KordoPlugin {

CommandHandler::CommandHandler(Device* device) : device_(device) {}

void CommandHandler::stop() { setStopRequested(true); }

void CommandHandler::resetForStart() {
    if (clearStopOnStart()) setStopRequested(false);
}

void CommandHandler::waitUntilFinished() { thread_.join(Gondal::INFINITE_WAIT); }

// False means the thread was still running after ms; the stop request stays set.
bool CommandHandler::stopWithin(unsigned long ms) {
    setStopRequested(true);
    return thread_.join(ms);
}

void CommandHandler::run() {
    try {
        _run();
    } catch (...) {
        // _run answers every failure itself; nothing may keep the device busy.
    }
    device_->setState(DEVICE_READY);
}

}  // namespace KordoPlugin
