// The browser's "canceloperation": asks the core library to stop the operation with the
// given code and answers the browser at once; the outcome reaches the progress page
// through the progress record.
// Created and bound by Root; runs on the web server's thread that delivers the command.
#pragma once
#include "RequestListeners/CardCommandListener.h"

namespace RequestListeners {

class CancelOperation : public CardCommandListener {
public:
    CancelOperation();

protected:
    void handle(const WebServerEvent& event) override;
};

}  // namespace RequestListeners
