// An SD-card synchronisation answer: error state, then a copy re-posted to the application's
// event manager for the context listener that the SD command bound to its identifier.
// Created and registered by Root; runs on the core library's delivery thread.
#pragma once
#include "ResponseListeners/BaseResponseListener.h"

namespace ResponseListeners {

class SynchronizeSD : public BaseResponseListener {
public:
    SynchronizeSD();
    void execute(Kavel::Event& event) override;
};

}  // namespace ResponseListeners
