// The application server as the rest of the program sees it: send to one client
// application or to all, refuse new connections while a release runs, list the open
// connections. ServerCommunicator is the one implementation; it is reached through the
// ApplicationContext and may be called from any thread.
#pragma once
#include <cstdint>
#include <set>
#include <string>

#include "Tessan/Message.h"

class Communicator {
public:
    // Called after each Init answer of the core library.
    virtual void onInitDone() = 0;
    virtual void sendBroadcast(const Tessan::Message& message) = 0;
    // Sends the "infomessage" notice (notice code, message, message code) to all.
    virtual void broadcastInfo(const std::string& notifyCode, const std::string& message,
                               const std::string& code) = 0;
    virtual void send(long connectionId, const Tessan::Message& message) = 0;
    virtual void lockNewConnections() = 0;
    virtual void unlockNewConnections() = 0;
    virtual std::set<long> getConnectionIds() = 0;
    virtual void close() = 0;

protected:
    // Never deleted through this interface.
    ~Communicator() = default;
};
