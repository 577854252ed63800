// The core library's RegisterDevice answer ("RegisterDeviceResponse"): stores the account
// token and status, saves, tells every client application whether an account is
// configured, and re-posts a copy to the application's event manager for the context
// listener bound to the request ("RedirectorResponse" or "ParametersResponse").
// Created and bound by Root; runs on the core library's delivery thread.
#pragma once
#include "ResponseListeners/BaseResponseListener.h"

namespace ResponseListeners {

class RegisterDeviceResponse : public BaseResponseListener {
public:
    RegisterDeviceResponse();
    void execute(Kavel::Event& event) override;
};

}  // namespace ResponseListeners
