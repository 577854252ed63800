// The product status requests: the browser's "mapstatus" (local, local SD, SD card or store
// status by "mode"), and the client messages "availprods" (the local products for that
// client) and "checkupdates" (a store check whose answer is broadcast).
// Created and bound by Root; runs on the thread that delivers the event (web server thread
// or client connection thread).
#pragma once
#include "core/BaseEventListener.h"

class WebServerEvent;
namespace ProtocolMessages {
class ProtocolMessage;
}

namespace RequestListeners {

class MapStatus : public BaseEventListener {
public:
    MapStatus();
    void execute(Kavel::Event& event) override;

    void handleWebRequest(const WebServerEvent& event);
    void handleApplicationRequest(const ProtocolMessages::ProtocolMessage& message);
    void handleCheckUpdates(const ProtocolMessages::ProtocolMessage& message);
};

}  // namespace RequestListeners
