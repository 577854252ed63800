// Base of the main program's listeners on the application's event manager (request
// listeners, the web front's handler, the barrier). The event manager is not owned: Root
// sets it when it binds the listener; listeners push their answers to it. execute runs on
// the thread that pushed the event.
#pragma once
#include <string>

#include "Kavel/EventListener.h"
#include "Kavel/EventManager.h"

class BaseEventListener : public Kavel::EventListener {
public:
    explicit BaseEventListener(const std::string& name);
    ~BaseEventListener() override;

    void execute(Kavel::Event& event) override = 0;

    void setEventManager(Kavel::EventManager* manager) { eventManager_ = manager; }
    Kavel::EventManager* getEventManager() const { return eventManager_; }

private:
    Kavel::EventManager* eventManager_ = nullptr;
};
