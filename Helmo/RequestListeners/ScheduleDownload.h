// The browser's "download" and "transportcard" (two instances, one per keyword): schedules
// the download of one product and records the browser request for the answer.
// Created and bound by Root; runs on the web server thread that delivers the command.
#pragma once
#include "core/BaseEventListener.h"

namespace RequestListeners {

class ScheduleDownload : public BaseEventListener {
public:
    ScheduleDownload();
    void execute(Kavel::Event& event) override;
};

}  // namespace RequestListeners
