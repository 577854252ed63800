// A named receiver of events. The manager calls execute with each event bound to it; the
// event stays owned by the manager.
#pragma once
#include <string>

#include "Kavel/Event.h"

namespace Kavel {

class EventListener {
public:
    explicit EventListener(std::string name) : name_(std::move(name)) {}
    virtual ~EventListener();
    EventListener(const EventListener&) = delete;
    EventListener& operator=(const EventListener&) = delete;

    const std::string& getName() const { return name_; }
    virtual void execute(Event& event) = 0;

private:
    std::string name_;
};

}  // namespace Kavel
