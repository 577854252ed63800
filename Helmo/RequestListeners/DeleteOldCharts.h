// The client message "delete_old_charts": a client application has old charts deleted.
// Submits one core request and records the asking connection, which the answer goes to.
// Created and bound by Root; execute runs on the thread that delivers client messages.
#pragma once
#include "core/BaseEventListener.h"

namespace RequestListeners {

class DeleteOldCharts : public BaseEventListener {
public:
    DeleteOldCharts();
    void execute(Kavel::Event& event) override;
};

}  // namespace RequestListeners
