// The browser's "program": reads the files to write from the body, opens the progress
// record and submits the card write.
// Created and bound by Root; runs on the web server's thread that delivers the command.
#pragma once
#include "RequestListeners/CardCommandListener.h"

namespace RequestListeners {

class Program : public CardCommandListener {
public:
    Program();

protected:
    void handle(const WebServerEvent& event) override;
};

}  // namespace RequestListeners
