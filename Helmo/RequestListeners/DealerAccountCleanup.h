// The browser's "dealeraccountcleanup": hands the listed files to the core library's
// clean-up and answers the browser at once (the core library sends no answer).
// Created and bound by Root; runs on the web server's thread that delivers the command.
#pragma once
#include "RequestListeners/CardCommandListener.h"

namespace RequestListeners {

class DealerAccountCleanup : public CardCommandListener {
public:
    DealerAccountCleanup();

protected:
    void handle(const WebServerEvent& event) override;
};

}  // namespace RequestListeners
