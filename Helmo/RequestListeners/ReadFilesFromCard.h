// The browser's "readfilesfromcard": reads the byte ranges from the body, opens the
// progress record and submits the read.
// Created and bound by Root; runs on the web server's thread that delivers the command.
#pragma once
#include "RequestListeners/CardCommandListener.h"

namespace RequestListeners {

class ReadFilesFromCard : public CardCommandListener {
public:
    ReadFilesFromCard();

protected:
    void handle(const WebServerEvent& event) override;
};

}  // namespace RequestListeners
