// The core library's CreateAccount answer ("CreateAccountResponse"): stores the new
// account (user, encrypted password, token, status) in sys.config after moving the pending
// settings, saves both files and answers the browser request that asked.
// Created and bound by Root; runs on the core library's delivery thread.
#pragma once
#include "ResponseListeners/BaseResponseListener.h"

namespace ResponseListeners {

class CreateAccount : public BaseResponseListener {
public:
    CreateAccount();
    void execute(Kavel::Event& event) override;
};

}  // namespace ResponseListeners
