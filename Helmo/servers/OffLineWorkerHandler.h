// When the last client application has disconnected, asks the core library to run its
// initialisation again, so installation work held back while charts were open is
// scheduled. Created by Root and bound to "INTR_NoConnection"; runs on the application
// server's connection thread that reports the loss.
#pragma once
#include "core/BaseEventListener.h"

namespace ProductManagement {

class OffLineWorkerHandler : public BaseEventListener {
public:
    OffLineWorkerHandler();

    // Submits one Init request for a NoConnections event; ignores the rest.
    void execute(Kavel::Event& event) override;
};

}  // namespace ProductManagement
