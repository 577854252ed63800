// The client message "voucher_ops": a client application runs a voucher command at the store.
// Submits one core request and records the asking connection, which the answer goes to.
// Created and bound by Root; execute runs on the thread that delivers client messages.
#pragma once
#include "core/BaseEventListener.h"

namespace RequestListeners {

class VoucherOps : public BaseEventListener {
public:
    VoucherOps();
    void execute(Kavel::Event& event) override;
};

}  // namespace RequestListeners
