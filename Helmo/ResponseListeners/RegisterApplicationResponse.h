// The core library's RegisterApplication answer ("RegisterApplicationResponse"): sends the
// registering client application the answer and the two local page addresses, then asks
// the store for the product status, as the updater does.
// Created and bound by Root; runs on the core library's delivery thread.
#pragma once
#include "ResponseListeners/BaseResponseListener.h"

namespace ResponseListeners {

class RegisterApplicationResponse : public BaseResponseListener {
public:
    RegisterApplicationResponse();
    void execute(Kavel::Event& event) override;
};

}  // namespace ResponseListeners
