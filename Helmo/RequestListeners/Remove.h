// The browser's "remove": asks the core library to remove one chart; the answer goes back
// to the browser once the clients have let the chart go (ResponseListeners::Remove).
// Created and bound by Root; runs on the web server thread that delivers the command.
#pragma once
#include "core/BaseEventListener.h"

namespace RequestListeners {

class Remove : public BaseEventListener {
public:
    Remove();
    void execute(Kavel::Event& event) override;
};

}  // namespace RequestListeners
