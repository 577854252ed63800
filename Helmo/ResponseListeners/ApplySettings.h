// The core library's ApplySettings answer ("ApplySettingsResponse"). For settings that a
// browser or client application applied (a pending web record), it moves the pending
// settings into sys.config, stores the account token and status, saves, tells every client
// application whether an account is configured and answers the browser. Settings applied
// at start-up or for an application's registration are followed by a Resume request.
// Created and bound by Root; runs on the core library's delivery thread.
#pragma once
#include "ResponseListeners/BaseResponseListener.h"

namespace ResponseListeners {

class ApplySettings : public BaseResponseListener {
public:
    ApplySettings();
    void execute(Kavel::Event& event) override;
};

}  // namespace ResponseListeners
