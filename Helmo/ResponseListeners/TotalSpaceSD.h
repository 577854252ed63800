// The answer to the SD-space query, sent to the browser request of its own identifier. Its
// document carries the account's user name and is never logged.
// Created and registered by Root; runs on the core library's delivery thread.
#pragma once
#include "ResponseListeners/BaseResponseListener.h"

namespace ResponseListeners {

class TotalSpaceSD : public BaseResponseListener {
public:
    TotalSpaceSD();
    void execute(Kavel::Event& event) override;
};

}  // namespace ResponseListeners
