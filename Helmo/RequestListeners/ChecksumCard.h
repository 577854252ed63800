// The browser's "checksumcard": reads the card files from the body and submits the
// checksum; the Init answer opens the progress record.
// Created and bound by Root; runs on the web server's thread that delivers the command.
#pragma once
#include "RequestListeners/CardCommandListener.h"

namespace RequestListeners {

class ChecksumCard : public CardCommandListener {
public:
    ChecksumCard();

protected:
    void handle(const WebServerEvent& event) override;
};

}  // namespace RequestListeners
