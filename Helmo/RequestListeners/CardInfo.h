// The browser's "cardinfo": opens the progress record and asks the core library for the
// information of the card in one device slot.
// Created and bound by Root; runs on the web server's thread that delivers the command.
#pragma once
#include "RequestListeners/CardCommandListener.h"

namespace RequestListeners {

class CardInfo : public CardCommandListener {
public:
    CardInfo();

protected:
    void handle(const WebServerEvent& event) override;
};

}  // namespace RequestListeners
