// The nine card-request listeners, one per plug-in object. execute runs on the core
// library's thread that delivers the request; a listener never waits for an operation.
//  - The six device operations find the named device and start the operation on it; when
//    that fails they post the operation's final response with "device_not_found", "busy"
//    or "fail".
//  - Cancel finds the device running the operation id and asks it to stop.
//  - List devices refreshes the registry under the plug-in state lock and answers.
//  - Check available maps looks the chart files up in the download folders and on the
//    fixed drives.
#pragma once
#include <string>

#include "Common/KordoPluginDevice.h"
#include "Common/RequestListener.h"

namespace Drovane {
class KordoRequest;
class KordoResponse;
}  // namespace Drovane

namespace Drovane::EventListeners {

// Starts one operation code on the device the request names.
class DeviceOperationListener : public RequestListener {
public:
    // A new final response of the operation's kind for the request, with empty data.
    using ResponseFactory = KordoResponse* (*)(const KordoRequest& request);

    DeviceOperationListener(const std::string& name, const std::string& className,
                            const std::string& requestTag, KordoPlugin::OperationCode code,
                            ResponseFactory makeResponse, Kavel::PriorityEventManager* eventManager);
    void execute(Kavel::Event& event) override;

private:
    std::string logTag_;
    std::string requestTag_;
    KordoPlugin::OperationCode code_;
    ResponseFactory makeResponse_;
};

#define KORDO_DEVICE_LISTENER(Class)                                              \
    class Class : public DeviceOperationListener {                                \
    public:                                                                       \
        explicit Class(Kavel::PriorityEventManager* eventManager);                \
    };
KORDO_DEVICE_LISTENER(CardInfoEventListener)
KORDO_DEVICE_LISTENER(ChecksumCardEventListener)
KORDO_DEVICE_LISTENER(EraseCardEventListener)
KORDO_DEVICE_LISTENER(ReadFilesFromCardEventListener)
KORDO_DEVICE_LISTENER(VerifyCardEventListener)
KORDO_DEVICE_LISTENER(WriteCardEventListener)
#undef KORDO_DEVICE_LISTENER

class CancelOperationEventListener : public RequestListener {
public:
    explicit CancelOperationEventListener(Kavel::PriorityEventManager* eventManager);
    void execute(Kavel::Event& event) override;
};

class EnumerateDevicesEventListener : public RequestListener {
public:
    explicit EnumerateDevicesEventListener(Kavel::PriorityEventManager* eventManager);
    void execute(Kavel::Event& event) override;
};

class CheckAvailableMapsEventListener : public RequestListener {
public:
    explicit CheckAvailableMapsEventListener(Kavel::PriorityEventManager* eventManager);
    void execute(Kavel::Event& event) override;
};

}  // namespace Drovane::EventListeners
