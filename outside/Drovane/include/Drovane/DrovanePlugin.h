// One card operation of the plug-in, as the core library sees it: the request tag it
// serves, its final response tag, the listener that takes the request and its two
// managers. The responses of the operation are posted to the request event manager (a).
// Created by DrovanePluginProvider::create; lives as long as the process (never deleted).
#pragma once
#include "Drovane/Api.h"
#include <string>

namespace Kavel {
class EventListener;
class PriorityEventManager;
}  // namespace Kavel

namespace Drovane {

class DROVANE_API DrovanePlugin {
public:
    virtual const std::string& getRequestTag() const = 0;
    virtual const std::string& getResponseTag() const = 0;
    virtual Kavel::EventListener* getListener() = 0;
    virtual Kavel::PriorityEventManager* getResponseEventManager() = 0;  // manager b
    virtual Kavel::PriorityEventManager* getRequestEventManager() = 0;   // manager a

protected:
    ~DrovanePlugin() = default;  // never deleted through this interface
};

}  // namespace Drovane
