// The browser's "totalspacesd": asks the core library for the space of an SD card. The
// request carries the browser request's identifier, so its answer needs no routing record.
// Created and bound by Root; runs on the web server thread that delivers the command.
#pragma once
#include "core/BaseEventListener.h"

namespace RequestListeners {

class TotalSpaceSD : public BaseEventListener {
public:
    TotalSpaceSD();
    void execute(Kavel::Event& event) override;
};

}  // namespace RequestListeners
