// Base of the plug-in's nine card-request listeners. The core library hands each card
// request to the listener of its plug-in object on a core-library thread; the listener
// starts the operation on its device or answers at once. Every response of the operation
// (the handlers' too) goes to the listener's event manager through sendResponse.
// Through its second base the core library can have the plug-in remove installed charts
// and the weather cache (called on the caller's thread).
// Created by the operation's plug-in object and never freed (lives as long as the process).
#pragma once
#include <list>
#include <string>

#include "Drovane/ChartManagement.h"
#include "Kavel/EventListener.h"
#include "Kavel/EventManager.h"

namespace Drovane {
class Drovane;
}

namespace Drovane::EventListeners {

class RequestListener : public Kavel::EventListener, public ChartManagement {
public:
    // eventManager: where responses are posted (the plug-in's manager a), not owned.
    RequestListener(const std::string& name, Kavel::PriorityEventManager* eventManager);
    ~RequestListener() override;

    // Posts the response; the event manager owns it from then on. Any thread.
    void sendResponse(Kavel::Event* response);

    Kavel::PriorityEventManager* getEventManager() const { return eventManager_; }
    void setHost(::Drovane::Drovane* host) { host_ = host; }
    ::Drovane::Drovane* getHost() const { return host_; }

    // Chart management: the weather cache first, then every chart.
    void removeAll() override;
    // Leaves every product in place.
    void removeExpiredCharts() override;
    // Submits an unschedule-download and a remove-chart request per identifier.
    void removeCharts(std::list<ProductIdentifier>& identifiers) override;
    // Removes every product of type "chart".
    void removeAllCharts() override;
    void removeWeatherDescriptor();

private:
    Kavel::PriorityEventManager* eventManager_;
    ::Drovane::Drovane* host_ = nullptr;  // the core library's hub, not owned
};

}  // namespace Drovane::EventListeners
