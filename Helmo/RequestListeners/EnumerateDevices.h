// The browser's "enumeratedevices": opens the progress record and asks the core library
// for the card devices; the answer comes back to the waiting request by its own
// identifier.
// Created and bound by Root; runs on the web server's thread that delivers the command.
#pragma once
#include "RequestListeners/CardCommandListener.h"

namespace RequestListeners {

class EnumerateDevices : public CardCommandListener {
public:
    EnumerateDevices();

protected:
    void handle(const WebServerEvent& event) override;
};

}  // namespace RequestListeners
