// The answer to enabling or disabling a chart: the browser's answer (route B) and the
// "release_prod" or "add_prod" notice for the clients (not for SD-card products).
// Created and registered by Root; runs on the core library's delivery thread.
#pragma once
#include "ResponseListeners/BaseResponseListener.h"

namespace ResponseListeners {

class Disable : public BaseResponseListener {
public:
    Disable();
    void execute(Kavel::Event& event) override;
};

}  // namespace ResponseListeners
