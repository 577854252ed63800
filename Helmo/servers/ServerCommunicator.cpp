/*
 * Tracks the open client connections and carries messages to them. The server's callbacks fill and
 * empty connections_; send looks a target up there, while sendBroadcast goes through the server's
 * connection manager. A new connection is stored, given the dispatcher as its listener and then
 * greeted, in that order; a lost one is removed before its events are pushed. mutex_ orders these
 * changes against lockNewConnections and getConnectionIds, and mapMutex_ lets send read the map
 * without taking mutex_.
 */
#include "servers/ServerCommunicator.h"

#include "Pexo/Logger.h"
#include "Ruvel/JSONDocument.h"
#include "Ruvel/SecretMask.h"
#include "core/AppVersion.h"
#include "platform/ScopedLock.h"
#include "servers/ConnectionLost.h"
#include "servers/MessageBuilders.h"
#include "servers/NoConnections.h"


namespace {

const std::string TAG = "Orvik::DrovaneAppl::ServerCommunicator::";

// A message text for a log line: secrets masked, without the serializer's line end.
std::string logText(const Tessan::Message& message) {
    std::string text = message.getText();
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return Ruvel::SecretMask::maskText(text);
}

// Asked before a traffic line is built, so that messages are not copied and masked when level 1 is
// not logged.
bool traffic() { return Pexo::Logger::instance().minLevel() <= 1; }

}  // namespace

ServerCommunicator::ServerCommunicator(Kavel::EventManager* eventManager,
                                       Tessan::Server_T<Tessan::TCPAcceptor>* server)
    : server_(server),
      eventManager_(eventManager),
      dispatcher_(eventManager, server ? &server->getConnectionManager() : nullptr) {
    // Done in the body, when the members are built, since a callback uses the map, the locks and
    // the dispatcher.
    if (server_) server_->getConnectionManager().registerConnectionListener(this);
}

ServerCommunicator::~ServerCommunicator() {
    if (server_) server_->getConnectionManager().unregisterConnectionListener(this);
}

void ServerCommunicator::onInitDone() {}

void ServerCommunicator::close() {}

bool ServerCommunicator::onNewConnection(const Tessan::ConnectionHandle& handle) {
    ScopedLock lock(&mutex_);
    const int32_t id = handle.getId();
    Pexo::Logger::instance().log(1, TAG + "onNewConnection",
                                 "onNewConnection with id:" + std::to_string(id));
    // A refused connection is not stored, so a later onConnectionLost for its id finds nothing and
    // pushes no event.
    if (newConnectionsLocked_) return false;
    {
        // Held for the insertion only: the greeting below calls send, which takes mapMutex_
        // shared, and a shared_mutex must not be locked again by the thread that owns it.
        std::unique_lock<std::shared_mutex> write(mapMutex_);
        connections_[id] = handle;
    }
    // Registered before the greeting goes out, so that a client's quick reply already has a
    // listener.
    handle.registerMessageListener(&dispatcher_);
    sendInvite(id);
    sendInitialNotifications(id);
    return true;
}

void ServerCommunicator::sendInvite(long connectionId) {
    Ruvel::JSONDocument invite;
    invite.getDocument()["mid"] = "INVITE";
    invite.getDocument()["version"] = AppVersion::current();
    std::string text = invite.serialize();
    Pexo::Logger::instance().log(1, TAG + "sendInvite", " created invite:" + text);
    send(connectionId, Tessan::Message(Tessan::Message::KIND_PROTOCOL, text));
}

void ServerCommunicator::sendInitialNotifications(long connectionId) {
    send(connectionId, MessageBuilders::DvSettings());
    send(connectionId, MessageBuilders::ParameterNotifyStoreUrl());
    send(connectionId, MessageBuilders::ParameterNotifyAccountConfigured());
}

void ServerCommunicator::onConnectionLost(int32_t connectionId) {
    bool wasLast = false;
    {
        ScopedLock lock(&mutex_);
        Pexo::Logger::instance().log(1, TAG + "onConnectionLost",
                                     "onConnectionLost with id:" + std::to_string(connectionId));
        auto it = connections_.find(connectionId);
        if (it == connections_.end()) {
            Pexo::Logger::instance().log(5, TAG + "onConnectionLost", " no connection id found");
            return;
        }
        {
            std::unique_lock<std::shared_mutex> write(mapMutex_);
            connections_.erase(it);
        }
        // Read under the same lock as the removal: when two connections close together, just the
        // one that empties the map reports NoConnections.
        wasLast = connections_.empty();
    }
    // Pushed without the lock: the barrier takes its own lock first.
    eventManager_->pushEvent(new ProtocolMessages::ConnectionLost(connectionId));
    if (wasLast) eventManager_->pushEvent(new ProtocolMessages::NoConnections());
}

void ServerCommunicator::send(long connectionId, const Tessan::Message& message) {
    // A copy of the handle, so that the map's lock can be released before sending. It stays a
    // default handle, which the isValid check turns away, when the id is not in the map.
    Tessan::ConnectionHandle target;
    {
        std::shared_lock<std::shared_mutex> read(mapMutex_);
        auto it = connections_.find(static_cast<int32_t>(connectionId));
        if (it != connections_.end()) target = it->second;
    }
    if (!target.isValid()) {
        Pexo::Logger::instance().log(
            5, TAG + "send", "Try to send message on lost connection. The message is discarded");
        return;
    }
    if (traffic())
        Pexo::Logger::instance().log(1, TAG + "send",
                                     "Communicator SEND on CID:" + std::to_string(connectionId) +
                                         " MSG:" + logText(message));
    // Outside the lock: the connection queues what its peer does not take at once, in the
    // order of the calls, and no other connection waits for this one.
    target.send(message);
}

void ServerCommunicator::sendBroadcast(const Tessan::Message& message) {
    if (traffic())
        Pexo::Logger::instance().log(1, TAG + "sendBroadcast",
                                     "Communicator SEND BRDC: " + logText(message));
    if (server_) server_->getConnectionManager().send(message);
}

void ServerCommunicator::broadcastInfo(const std::string& notifyCode, const std::string& message,
                                       const std::string& code) {
    sendBroadcast(MessageBuilders::InfoMessageNotify(notifyCode, message, code));
}

// onNewConnection holds mutex_ from its check to the end of the greeting. When this returns, a
// connection is therefore either in the map, and seen by getConnectionIds, or will be refused
// until unlockNewConnections.
void ServerCommunicator::lockNewConnections() {
    ScopedLock lock(&mutex_);
    newConnectionsLocked_ = true;
}

void ServerCommunicator::unlockNewConnections() {
    ScopedLock lock(&mutex_);
    newConnectionsLocked_ = false;
}

// Returns a copy, which may be out of date as soon as the lock is released unless new connections
// are locked; even then clients can still leave.
std::set<long> ServerCommunicator::getConnectionIds() {
    ScopedLock lock(&mutex_);
    std::set<long> ids;
    for (const auto& entry : connections_) ids.insert(entry.first);
    return ids;
}
