// Base of the main program's listeners on the application's event manager (request and
// response listeners, the web front's handler, the barrier). The event manager is not
// owned: Root sets it when it binds the listener; listeners push their answers to it.
// Root also tells a listener each event type it binds it to, before any event flows, so
// the listener acts on those types without naming them. execute runs on the thread that
// pushed the event.
#pragma once
#include <string>
#include <vector>

#include "Kavel/EventListener.h"
#include "Kavel/EventManager.h"

class BaseEventListener : public Kavel::EventListener {
public:
    explicit BaseEventListener(const std::string& name);
    ~BaseEventListener() override;

    void execute(Kavel::Event& event) override = 0;

    void setEventManager(Kavel::EventManager* manager) { eventManager_ = manager; }
    Kavel::EventManager* getEventManager() const { return eventManager_; }

    // Called by Root while it binds the listener to an event type.
    void bindType(const std::string& type) { boundTypes_.push_back(type); }
    // True for an event of a type the listener was bound to.
    bool isBoundTo(const Kavel::Event& event) const;

private:
    Kavel::EventManager* eventManager_ = nullptr;
    std::vector<std::string> boundTypes_;  // written before events flow, then only read
};
