// Turns every incoming client message into an event on the application's event manager:
// kind 1 into a ProtocolMessages::ProtocolMessage, kind 3 into a WeatherEvents::
// WeatherEvent, typed by the message's "mid". A "mid" that names one of the program's own
// event types is dropped, so no client can pose as the web front or the communicator.
// Embedded in the ServerCommunicator and registered on every connection; msgReceive runs
// on the connections' reader threads. Each event carries a handle on its connection, on
// which the request listeners charge the core work it starts (ClientWork).
#pragma once
#include <string>

#include "Kavel/EventManager.h"
#include "Tessan/ConnectionManager.h"
#include "Tessan/MessageHandler.h"

class MessageDispatcher : public Tessan::MessageHandler {
public:
    // connections: where a message's connection is found (null: events carry no handle).
    MessageDispatcher(Kavel::EventManager* eventManager, Tessan::ConnectionManager* connections);
    ~MessageDispatcher() override;

    void msgReceive(const Tessan::Message& message) override;

    // True for a type the program posts itself ("WebResponseEvent", "NEW_REQUEST.*",
    // "INTR_*", the core library's response tags): never taken from a client.
    static bool isReservedType(const std::string& type);

private:
    Kavel::EventManager* eventManager_;        // not owned
    Tessan::ConnectionManager* connections_;  // not owned
};
