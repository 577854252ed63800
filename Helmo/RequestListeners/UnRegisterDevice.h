// The browser's "unregisterdev": asks the core library to remove this computer's
// registration with the store, signed with the default account, and records the browser
// request so that the answer (ResponseListeners::UnRegisterDeviceResponse) reaches it.
// Created and bound by Root; execute runs on the web server thread.
#pragma once
#include "core/BaseEventListener.h"

namespace RequestListeners {

class UnRegisterDevice : public BaseEventListener {
public:
    UnRegisterDevice();
    void execute(Kavel::Event& event) override;
};

}  // namespace RequestListeners
