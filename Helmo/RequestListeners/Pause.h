// The client message "download" (pause, or schedule with any other action) and the
// browser's "pause" (unschedule a download and answer the browser).
// Created and bound by Root; runs on the thread that delivers the event.
#pragma once
#include "core/BaseEventListener.h"

namespace RequestListeners {

class Pause : public BaseEventListener {
public:
    Pause();
    void execute(Kavel::Event& event) override;
};

}  // namespace RequestListeners
