// The client message "add_dev": a client application adds a store account. The user name
// and password go into the configuration's pending settings (memory only) and into an
// ApplySettings request that asks for the device registration; the settings answer
// (ResponseListeners::ApplySettings) moves them into sys.config, the password encrypted.
// Created and bound by Root; execute runs on the thread that delivers client messages.
#pragma once
#include "core/BaseEventListener.h"

namespace RequestListeners {

class RegisterDevice : public BaseEventListener {
public:
    RegisterDevice();
    void execute(Kavel::Event& event) override;
};

}  // namespace RequestListeners
