// The core library's UnRegisterDevice answer ("UnRegisterDeviceResponse"): answers the
// browser request that asked, resets the stored account to the default one after a
// successful unregistration of this computer (not of a programmer), saves, and tells
// every client application whether an account is configured.
// Created and bound by Root; runs on the core library's delivery thread.
#pragma once
#include "ResponseListeners/BaseResponseListener.h"

namespace ResponseListeners {

class UnRegisterDeviceResponse : public BaseResponseListener {
public:
    UnRegisterDeviceResponse();
    void execute(Kavel::Event& event) override;
};

}  // namespace ResponseListeners
