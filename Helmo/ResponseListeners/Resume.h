// The core library's Resume answer: error state, and the answer of the browser's resume
// command when it asked (route B); the start-up Resume answers nobody.
// Created and registered by Root; runs on the core library's delivery thread.
#pragma once
#include "ResponseListeners/BaseResponseListener.h"

namespace ResponseListeners {

class Resume : public BaseResponseListener {
public:
    Resume();
    void execute(Kavel::Event& event) override;
};

}  // namespace ResponseListeners
