// The client message "restore_apple_purchase": a client application restores the store purchases named by its receipts.
// Submits one core request and records the asking connection, which the answer goes to.
// Created and bound by Root; execute runs on the thread that delivers client messages.
#pragma once
#include "core/BaseEventListener.h"

namespace RequestListeners {

class RestoreApplePurchases : public BaseEventListener {
public:
    RestoreApplePurchases();
    void execute(Kavel::Event& event) override;
};

}  // namespace RequestListeners
