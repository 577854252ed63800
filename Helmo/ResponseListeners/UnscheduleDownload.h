// The answer to the browser's pause command (route B); a pause asked by a client
// application or the program is only logged.
// Created and registered by Root; runs on the core library's delivery thread.
#pragma once
#include "ResponseListeners/BaseResponseListener.h"

namespace ResponseListeners {

class UnscheduleDownload : public BaseResponseListener {
public:
    UnscheduleDownload();
    void execute(Kavel::Event& event) override;
};

}  // namespace ResponseListeners
