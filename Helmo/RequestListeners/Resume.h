// The browser's "resume": asks the core library to resume its downloads; the answer goes
// back to the browser (ResponseListeners::Resume).
// Created and bound by Root; runs on the web server thread that delivers the command.
#pragma once
#include "core/BaseEventListener.h"

namespace RequestListeners {

class Resume : public BaseEventListener {
public:
    Resume();
    void execute(Kavel::Event& event) override;
};

}  // namespace RequestListeners
