// The answer to an SD recovery after a failed SD programming: logged, error state.
// Created and registered by Root; runs on the core library's delivery thread.
#pragma once
#include "ResponseListeners/BaseResponseListener.h"

namespace ResponseListeners {

class RestoreSD : public BaseResponseListener {
public:
    RestoreSD();
    void execute(Kavel::Event& event) override;
};

}  // namespace ResponseListeners
