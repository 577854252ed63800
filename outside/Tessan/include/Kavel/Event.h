// Base of every event: a type text and an identifier. Events are created with new by the
// code that posts them and owned by the event manager they are pushed to.
#pragma once
#include <string>

#include "Kavel/EventIdentifier.h"

namespace Kavel {

class Event {
public:
    explicit Event(std::string type, EventIdentifier id = EventIdentifier())
        : type_(std::move(type)), id_(id) {}
    virtual ~Event();

    const std::string& getType() const { return type_; }
    const EventIdentifier& getID() const { return id_; }
    void setID(const EventIdentifier& id) { id_ = id; }
    void setHighPriority(bool high = true) { highPriority_ = high; }
    bool isHighPriority() const { return highPriority_; }

    // A copy of the whole event (derived classes return their own copy).
    virtual Event* clone() const { return new Event(*this); }

protected:
    Event(const Event&) = default;
    Event& operator=(const Event&) = default;

private:
    std::string type_;
    EventIdentifier id_;
    bool highPriority_ = false;
};

}  // namespace Kavel
