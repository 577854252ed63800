// One client connection of the application server (internal). Shared by its handles and
// the ConnectionManager; the socket is written under the connection's own lock and closed
// only by the reader thread when it ends (or by the destructor).
#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "Tessan/Message.h"

namespace Tessan {

class MessageHandler;

class Connection {
public:
    Connection(int32_t id, int fd) : id_(id), fd_(fd) {}
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    int32_t id() const { return id_; }
    int fd() const { return fd_; }

    bool send(const Message& message);
    // Wakes the reader (shutdown of both directions); the descriptor stays until release().
    void shutdown();
    // Closes the descriptor; sends fail from then on.
    void release();
    bool isOpen();

    // While held, sends are kept back: accept() writes them in order, refuse() drops them.
    void accept();
    void refuse();

    void addHandler(MessageHandler* handler);
    void removeHandler(MessageHandler* handler);
    std::vector<MessageHandler*> handlers();

private:
    bool writeAll(const char* data, size_t size);

    void shutdownSocket();

    const int32_t id_;
    // One writer at a time; guards the held-back frames. Closing the descriptor takes it
    // too, so a writer's descriptor stays valid while it writes.
    std::mutex writeMutex_;
    // Guards the descriptor itself, so shutdown() can wake a blocked writer without
    // waiting for it.
    std::mutex fdMutex_;
    int fd_;
    bool held_ = true;
    bool broken_ = false;
    std::string heldBack_;
    std::mutex handlersMutex_;
    std::vector<MessageHandler*> handlers_;
};

}  // namespace Tessan
