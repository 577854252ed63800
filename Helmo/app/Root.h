// The main program's root object. The start routine builds it on its own stack and runs
// start (start thread) until the stop event; shutdown takes everything down again, also
// from the self-update's installer thread. Root owns the application's event manager,
// the application server, the communicator, the web front's handler, the updater and
// every listener it binds (each deleted once at shutdown, however many bindings it has).
#pragma once
#include <mutex>
#include <set>
#include <string>

#include "Kavel/EventListener.h"
#include "Kavel/EventManager.h"
#include "platform/Event_T.h"
#include "platform/Server_T.h"
#include "core/HelmoUpdater.h"

class BaseEventListener;
class ServerCommunicator;
class WebServerEventHandler;
namespace Ruvel {
namespace WebServer {
class WebServer;
}
}  // namespace Ruvel
class HelmoSystemInfo;

class Root : public Kavel::EventListener {
public:
    Root();
    ~Root() override;

    // Builds the configuration, chooses the ports, binds every listener, gives the core
    // library its settings, starts the server threads and waits for the stop event.
    // Throws when any step fails; the threads are not started then.
    void start();
    void configure();
    // Creates and binds the listeners of CommandTable, in the order of its rows.
    void registerListeners();
    // Binds listener to an event type on the application's event manager.
    void addRequestListener(const std::string& type, BaseEventListener* listener);
    // Binds listener to a core-library response tag.
    void addResponseListener(const std::string& tag, BaseEventListener* listener);
    // A listener bound by its request listener to single request identifiers: it gets the
    // event manager and a registry entry and is owned (deleted at shutdown) by Root.
    void addContextListener(BaseEventListener* listener);
    void init();

    // Called by the service control handler: logs and signals the stop event.
    void stop();
    void execute(Kavel::Event& event) override;
    Kavel::EventManager* getEventManager() { return &eventManager_; }

    // Wakes the waiting browser requests, stops the servers and the updater, unbinds every
    // listener from the core library and the event manager, then deletes them. A second
    // call does nothing.
    void shutdown();

private:
    void enterInRegistry(Kavel::EventListener* listener);

    Tessan::Server_T<Tessan::TCPAcceptor>* applicationServer_;  // owned
    Ruvel::WebServer::WebServer* webServer_ = nullptr;           // singleton, set by start
    ServerCommunicator* communicator_ = nullptr;     // owned, outside the listener sets
    WebServerEventHandler* webHandler_ = nullptr;    // owned, outside the listener sets
    Kavel::EventManager eventManager_{false};
    Event_T<> stopEvent_;
    std::set<Kavel::EventListener*> requestListeners_;   // owned
    std::set<Kavel::EventListener*> responseListeners_;  // owned
    std::set<Kavel::EventListener*> contextListeners_;   // owned
    std::set<std::string> registeredNames_;              // entered in the context registry
    HelmoSystemInfo* systemInfo_;                        // process-wide, not owned
    HelmoUpdater updater_;                               // joined by shutdown
    std::recursive_mutex shutdownMutex_;
    bool shutDown_ = false;                              // guarded by shutdownMutex_
};
