// A change of the core library's system status: logged.
// Created and registered by Root; runs on the core library's delivery thread.
#pragma once
#include "ResponseListeners/BaseResponseListener.h"

namespace ResponseListeners {

class SystemStatusListener : public BaseResponseListener {
public:
    SystemStatusListener();
    void execute(Kavel::Event& event) override;
};

}  // namespace ResponseListeners
