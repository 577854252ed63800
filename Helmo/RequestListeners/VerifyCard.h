// The browser's "verifycard": reads the files to compare from the body and submits the
// verify; the Init answer opens the progress record.
// Created and bound by Root; runs on the web server's thread that delivers the command.
#pragma once
#include "RequestListeners/CardCommandListener.h"

namespace RequestListeners {

class VerifyCard : public CardCommandListener {
public:
    VerifyCard();

protected:
    void handle(const WebServerEvent& event) override;
};

}  // namespace RequestListeners
