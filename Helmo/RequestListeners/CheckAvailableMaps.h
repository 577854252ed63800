// The browser's "checkavailablemaps": reads the charts to look for from the body, opens
// the progress record and submits the check.
// Created and bound by Root; runs on the web server's thread that delivers the command.
#pragma once
#include "RequestListeners/CardCommandListener.h"

namespace RequestListeners {

class CheckAvailableMaps : public CardCommandListener {
public:
    CheckAvailableMaps();

protected:
    void handle(const WebServerEvent& event) override;
};

}  // namespace RequestListeners
