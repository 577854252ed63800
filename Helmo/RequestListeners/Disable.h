// The browser's "disable": enables ("disbl" anything but "1") or disables ("disbl" "1")
// one chart; the answer goes back to the browser (ResponseListeners::Disable).
// Created and bound by Root; runs on the web server thread that delivers the command.
#pragma once
#include "core/BaseEventListener.h"

namespace RequestListeners {

class Disable : public BaseEventListener {
public:
    Disable();
    void execute(Kavel::Event& event) override;
};

}  // namespace RequestListeners
