// Base of every event: a type text and an identifier. Events are created with new by the
// code that posts them and owned by the event manager they are pushed to.
#pragma once
#include <string>

#include "Kavel/EventIdentifier.h"

namespace Kavel {

class Event {
public:
    // The type text of a whole class of events that lives as long as the program (a
    // generated class's tag): the event refers to it instead of keeping a copy.
    struct LastingType {
        const std::string& text;
    };

    explicit Event(std::string type, EventIdentifier id = EventIdentifier())
        : ownType_(std::move(type)), id_(id) {}
    explicit Event(LastingType type, EventIdentifier id = EventIdentifier())
        : lastingType_(&type.text), id_(id) {}
    virtual ~Event();

    const std::string& getType() const { return lastingType_ ? *lastingType_ : ownType_; }
    const EventIdentifier& getID() const { return id_; }
    void setID(const EventIdentifier& id) { id_ = id; }
    void setHighPriority(bool high = true) { highPriority_ = high; }
    bool isHighPriority() const { return highPriority_; }

    // A copy of the whole event (derived classes return their own copy).
    virtual Event* clone() const { return new Event(*this); }

    // Told by the event manager when a listener threw while handling this event (an
    // event whose sender waits for an answer uses it to answer with an error).
    virtual void listenerFailed(const std::string& /*listenerName*/,
                                const std::string& /*reason*/) {}

protected:
    Event(const Event&) = default;
    Event& operator=(const Event&) = default;

private:
    std::string ownType_;
    const std::string* lastingType_ = nullptr;
    EventIdentifier id_;
    bool highPriority_ = false;
};

}  // namespace Kavel
