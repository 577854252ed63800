#include "Connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "Tessan/ConnectionHandle.h"
#include "Tessan/Framing.h"
#include "Tessan/MessageHandler.h"

namespace Tessan {

MessageHandler::~MessageHandler() = default;

Connection::~Connection() { release(); }

bool Connection::writeAll(const char* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::send(fd_, data + done, size - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool Connection::send(const Message& message) {
    const std::string frame = Framing::encode(message);
    std::lock_guard<std::mutex> lock(writeMutex_);
    if (fd_ < 0 || broken_) return false;
    if (held_) {
        heldBack_ += frame;
        return true;
    }
    if (!writeAll(frame.data(), frame.size())) {
        // A half-written frame leaves the stream unusable: end the connection.
        broken_ = true;
        shutdownSocket();
        return false;
    }
    return true;
}

void Connection::accept() {
    std::lock_guard<std::mutex> lock(writeMutex_);
    held_ = false;
    if (fd_ >= 0 && !broken_ && !heldBack_.empty() && !writeAll(heldBack_.data(), heldBack_.size())) {
        broken_ = true;
        shutdownSocket();
    }
    heldBack_.clear();
    heldBack_.shrink_to_fit();
}

void Connection::refuse() {
    std::lock_guard<std::mutex> lock(writeMutex_);
    heldBack_.clear();
    broken_ = true;
    shutdownSocket();
}

void Connection::shutdownSocket() {
    std::lock_guard<std::mutex> lock(fdMutex_);
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void Connection::shutdown() { shutdownSocket(); }

void Connection::release() {
    std::lock_guard<std::mutex> writeLock(writeMutex_);
    std::lock_guard<std::mutex> lock(fdMutex_);
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

bool Connection::isOpen() {
    std::lock_guard<std::mutex> lock(fdMutex_);
    return fd_ >= 0;
}

void Connection::addHandler(MessageHandler* handler) {
    if (!handler) return;
    std::lock_guard<std::mutex> lock(handlersMutex_);
    if (std::find(handlers_.begin(), handlers_.end(), handler) == handlers_.end())
        handlers_.push_back(handler);
}

void Connection::removeHandler(MessageHandler* handler) {
    std::lock_guard<std::mutex> lock(handlersMutex_);
    handlers_.erase(std::remove(handlers_.begin(), handlers_.end(), handler), handlers_.end());
}

std::vector<MessageHandler*> Connection::handlers() {
    std::lock_guard<std::mutex> lock(handlersMutex_);
    return handlers_;
}

int32_t ConnectionHandle::getId() const { return connection_ ? connection_->id() : 0; }
bool ConnectionHandle::isOpen() const { return connection_ && connection_->isOpen(); }
void ConnectionHandle::registerMessageListener(MessageHandler* handler) const {
    if (connection_) connection_->addHandler(handler);
}
void ConnectionHandle::unregisterMessageListener(MessageHandler* handler) const {
    if (connection_) connection_->removeHandler(handler);
}
bool ConnectionHandle::send(const Message& message) const {
    return connection_ && connection_->send(message);
}
void ConnectionHandle::close() const {
    if (connection_) connection_->shutdown();
}

}  // namespace Tessan
