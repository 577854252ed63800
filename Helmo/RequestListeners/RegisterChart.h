// The client message "register_chart": a client application registers charts with the store (the list of chart codes).
// Submits one core request and records the asking connection, which the answer goes to.
// Created and bound by Root; execute runs on the thread that delivers client messages.
#pragma once
#include "core/BaseEventListener.h"

namespace RequestListeners {

class RegisterChart : public BaseEventListener {
public:
    RegisterChart();
    void execute(Kavel::Event& event) override;
};

}  // namespace RequestListeners
