// A named receiver of events. The manager calls execute with each event bound to it; the
// event stays owned by the manager, except that the last listener of a delivery may take
// it (executeLast).
#pragma once
#include <memory>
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
    // Called instead of execute for the last listener of a delivery: it may take the event
    // (event.release()) instead of copying it; an event left in place is deleted after the
    // call as usual.
    virtual void executeLast(std::unique_ptr<Event>& event) { execute(*event); }

private:
    std::string name_;
};

}  // namespace Kavel
