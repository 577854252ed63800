// The program's side of the application server: keeps the open client connections,
// greets each new one (INVITE, then the settings, store-address and account notices),
// sends to one connection or to all, refuses new connections while a product release
// runs, and turns a lost connection into ConnectionLost (and, for the last one,
// NoConnections) events.
//
// Owned by Root; lives as long as the application server it registers with. The
// connection callbacks run on the server's reader threads, the Communicator operations on
// any thread. The communicator lock is re-entrant (the greeting sends while holding it),
// is never held while an event is pushed and never while a socket is written. A send only
// reads the connection map, under the map's shared lock: sends on many connections never
// wait for one another.
#pragma once
#include <cstdint>
#include <map>
#include <set>
#include <shared_mutex>

#include "Kavel/EventManager.h"
#include "Tessan/ConnectionHandle.h"
#include "Tessan/ConnectionListener.h"
#include "Tessan/TCPAcceptor.h"
#include "core/Communicator.h"
#include "platform/Mutex_T.h"
#include "platform/Server_T.h"
#include "servers/MessageDispatcher.h"

class ServerCommunicator : public Communicator, public Tessan::ConnectionListener {
public:
    // Neither is owned; registers itself with the server's connection manager.
    ServerCommunicator(Kavel::EventManager* eventManager,
                       Tessan::Server_T<Tessan::TCPAcceptor>* server);
    ~ServerCommunicator() override;
    ServerCommunicator(const ServerCommunicator&) = delete;
    ServerCommunicator& operator=(const ServerCommunicator&) = delete;

    void onInitDone() override;
    void sendBroadcast(const Tessan::Message& message) override;
    void broadcastInfo(const std::string& notifyCode, const std::string& message,
                       const std::string& code) override;
    void send(long connectionId, const Tessan::Message& message) override;
    void lockNewConnections() override;
    void unlockNewConnections() override;
    std::set<long> getConnectionIds() override;
    void close() override;

    bool onNewConnection(const Tessan::ConnectionHandle& handle) override;
    void onConnectionLost(int32_t connectionId) override;

    void sendInvite(long connectionId);
    void sendInitialNotifications(long connectionId);

private:
    Tessan::Server_T<Tessan::TCPAcceptor>* server_;
    Kavel::EventManager* eventManager_;
    bool newConnectionsLocked_ = false;                        // guarded by mutex_
    // Changed with mutex_ and mapMutex_ held; read with either.
    std::map<int32_t, Tessan::ConnectionHandle> connections_;
    MessageDispatcher dispatcher_;
    Mutex_T<> mutex_;
    std::shared_mutex mapMutex_;
};
