// The core library's answer to a cancel. The browser's cancel command was answered when it
// was submitted, so this listener answers no browser request (a successful cancel carries
// the stopped operation's identifier, whose request already has its answer). It completes
// the stopped operation's record only when the cancel succeeded, so a failure stored
// meanwhile is never overwritten. Created and registered by Root; runs on the core
// library's delivery thread.
#pragma once
#include "ResponseListeners/BaseResponseListener.h"

namespace ResponseListeners {

class CancelOperationResponse : public BaseResponseListener {
public:
    CancelOperationResponse();

    void execute(Kavel::Event& event) override;
};

}  // namespace ResponseListeners
