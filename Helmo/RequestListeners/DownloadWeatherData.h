// The client message "availweather": a client application fetches weather data.
// Submits one core request and records the asking connection, which the answer goes to.
// Created and bound by Root; execute runs on the thread that delivers client messages.
#pragma once
#include "core/BaseEventListener.h"

namespace RequestListeners {

class DownloadWeatherData : public BaseEventListener {
public:
    DownloadWeatherData();
    void execute(Kavel::Event& event) override;
};

}  // namespace RequestListeners
