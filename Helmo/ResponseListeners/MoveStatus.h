// Start and end of a move of the chart folder: the "movemessage" notice for the clients.
// Created and registered by Root; runs on the core library's delivery thread.
#pragma once
#include "ResponseListeners/BaseResponseListener.h"

namespace ResponseListeners {

class MoveStatus : public BaseResponseListener {
public:
    MoveStatus();
    void execute(Kavel::Event& event) override;
};

}  // namespace ResponseListeners
