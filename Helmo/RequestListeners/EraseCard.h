// The browser's "erasecard": reads the card files from the body and submits the erase; the
// Init answer opens the progress record.
// Created and bound by Root; runs on the web server's thread that delivers the command.
#pragma once
#include "RequestListeners/CardCommandListener.h"

namespace RequestListeners {

class EraseCard : public CardCommandListener {
public:
    EraseCard();

protected:
    void handle(const WebServerEvent& event) override;
};

}  // namespace RequestListeners
