/*
 * Turns request events into device work and makes sure failures are answered. The device listeners
 * share one execute: it matches the request's tag, finds the device by name and starts the
 * operation. Once started, the operation's handler answers; if starting fails, the listener posts
 * an empty response carrying the error. Cancelling and enumerating have their own execute, and
 * both go through the device manager held by PluginState.
 */
#include "Common/KordoPluginListeners.h"

#include "Common/KordoPluginDeviceManager.h"
#include "Common/KordoPluginException.h"
#include "Common/KordoPluginPluginState.h"
#include "Drovane/Requests.h"
#include "Drovane/Responses.h"
#include "Pexo/Logger.h"

namespace Drovane::EventListeners {

using KordoPlugin::PluginState;
namespace Exceptions = KordoPlugin::Exceptions;

namespace {

const char* const FAIL = "fail";
const char* const UNEXPECTED = "Unexpected exception";

std::string tagOf(const std::string& className) {
    return "Drovane::EventListeners::" + className + "::execute";
}

void logCaught(const std::string& tag, const KordoPlugin::Exception& e) {
    Pexo::Logger::instance().log(6, tag, "Caught exception:" + e.getDescription());
}

// Passed as a function pointer, which lets the shared execute build the right response type
// without knowing it. The request's two IDs are copied over so that the answer can be matched to
// its question.
template <class Response>
KordoResponse* emptyResponse(const KordoRequest& request) {
    return new Response(request.getID(), request.getOperationId());
}

}  // namespace

DeviceOperationListener::DeviceOperationListener(const std::string& name,
                                                 const std::string& className,
                                                 const std::string& requestTag,
                                                 KordoPlugin::OperationCode code,
                                                 ResponseFactory makeResponse,
                                                 Kavel::PriorityEventManager* eventManager)
    : RequestListener(name, eventManager),
      logTag_(tagOf(className)),
      requestTag_(requestTag),
      code_(code),
      makeResponse_(makeResponse) {}

void DeviceOperationListener::execute(Kavel::Event& event) {
    auto* request = dynamic_cast<KordoRequest*>(&event);
    // The cast gives null for an event that isn't a KordoRequest. The tag then tells the
    // operations apart, since several listeners share this code. An event meant for another
    // listener is left without an answer.
    if (!request || request->getType() != requestTag_) return;  // not ours
    Error error;
    try {
        KordoPlugin::DevicePtr device =
            PluginState::instance()->getDeviceManager().getDevice(request->getDeviceName());
        // Exceptions thrown while starting are still answered here. After a normal return this
        // method must not send anything, or the request would get two answers.
        device->executeOperation(code_, request->getOperationId(), *request, this);
        return;  // the handler posts every response from now on
    } catch (const Exceptions::DeviceNotFoundException& e) {
        logCaught(logTag_, e);
        error = Error("device_not_found", e.getDescription());
    } catch (const Exceptions::DeviceBusyException& e) {
        logCaught(logTag_, e);
        error = Error("busy", e.getDescription());
    } catch (...) {
        Pexo::Logger::instance().log(6, logTag_, UNEXPECTED);
        error = Error(FAIL, UNEXPECTED);
    }
    KordoResponse* response = makeResponse_(*request);
    response->setError(error);
    sendResponse(response);
}

// Defines one constructor per listener. The class name becomes the log tag, and Op picks both the
// request tag and the response type: the CardInfo row listens for Requests::CardInfo, answers
// failures with Responses::CardInfo and logs as
// "Drovane::EventListeners::CardInfoEventListener::execute".
#define KORDO_DEVICE_LISTENER(Class, Name, Op, Code)                                          \
    Class::Class(Kavel::PriorityEventManager* eventManager)                                  \
        : DeviceOperationListener(Name, #Class, Requests::Op::getTag(), Code,                \
                                  &emptyResponse<Responses::Op>, eventManager) {}
KORDO_DEVICE_LISTENER(CardInfoEventListener, "CardInfoListener", CardInfo,
                      KordoPlugin::OPERATION_CARD_INFO)
KORDO_DEVICE_LISTENER(ChecksumCardEventListener, "ChecksumCardListener", ChecksumCard,
                      KordoPlugin::OPERATION_CHECKSUM)
KORDO_DEVICE_LISTENER(EraseCardEventListener, "EraseCardListener", EraseCard,
                      KordoPlugin::OPERATION_ERASE)
KORDO_DEVICE_LISTENER(ReadFilesFromCardEventListener, "ReadFilesFromCardListener",
                      ReadFilesFromCard, KordoPlugin::OPERATION_READ_FILES)
KORDO_DEVICE_LISTENER(VerifyCardEventListener, "VerifyCardListener", VerifyCard,
                      KordoPlugin::OPERATION_VERIFY)
KORDO_DEVICE_LISTENER(WriteCardEventListener, "WriteCardListener", WriteCard,
                      KordoPlugin::OPERATION_WRITE)
#undef KORDO_DEVICE_LISTENER

CancelOperationEventListener::CancelOperationEventListener(Kavel::PriorityEventManager* eventManager)
    : RequestListener("CancelOperationListener", eventManager) {}

// The device is found by the ID of the operation it is running, not by name. An ID that no device
// reports as current is answered with "device_not_found".
void CancelOperationEventListener::execute(Kavel::Event& event) {
    auto* request = dynamic_cast<Requests::CancelOperation*>(&event);
    if (!request) return;
    const std::string tag = tagOf("CancelOperationEventListener");
    Error error;
    try {
        PluginState::instance()->getDeviceManager().findDevice(request->getOperationId())->cancelOperation();
        return;  // the cancelled operation answers through its handler
    } catch (const Exceptions::DeviceNotFoundException& e) {
        logCaught(tag, e);
        error = Error("device_not_found", e.getDescription());
    } catch (...) {
        Pexo::Logger::instance().log(6, tag, UNEXPECTED);
        error = Error(FAIL, UNEXPECTED);
    }
    sendResponse(new Responses::CancelOperation(request->getID(), request->getOperationId(), error));
}

EnumerateDevicesEventListener::EnumerateDevicesEventListener(Kavel::PriorityEventManager* eventManager)
    : RequestListener("EnumerateDevicesListener", eventManager) {}

void EnumerateDevicesEventListener::execute(Kavel::Event& event) {
    auto* request = dynamic_cast<Requests::EnumerateDevices*>(&event);
    if (!request) return;
    const std::string tag = tagOf("EnumerateDevicesEventListener");
    Error error;
    try {
        // This copy keeps the state alive until the method is done with its lock and registry. It
        // is declared before the lock, so the lock is released first.
        const std::shared_ptr<PluginState> state = PluginState::instance();
        // Held across the refresh and the reading of its result, which each take the registry's
        // own lock only for themselves.
        ScopedLock lock(state->getLock());
        KordoPlugin::DeviceManager& registry = state->getDeviceManager();
        // Passing the creation time lets requests that waited in line share one rebuild, provided
        // it began after they were made.
        registry.refreshFor(request->createdAt());
        sendResponse(new Responses::EnumerateDevices(request->getID(), request->getOperationId(),
                                                     registry.getDeviceInfo()));
        return;
    } catch (const Exceptions::DeviceBusyException& e) {
        logCaught(tag, e);
        error = Error("busy", e.getDescription());
    } catch (...) {
        Pexo::Logger::instance().log(6, tag, UNEXPECTED);
        error = Error(FAIL, UNEXPECTED);
    }
    // Reached only after an exception; the device list is empty and the error says why.
    sendResponse(new Responses::EnumerateDevices(request->getID(), request->getOperationId(),
                                                 DeviceInfoList(), error));
}

}  // namespace Drovane::EventListeners
