// The core library's Init answer: error state, the background product, and the
// communicator's start of client notifications.
// Created and registered by Root; runs on the core library's delivery thread.
#pragma once
#include "ResponseListeners/BaseResponseListener.h"

namespace ResponseListeners {

class Init : public BaseResponseListener {
public:
    Init();
    void execute(Kavel::Event& event) override;
};

}  // namespace ResponseListeners
