/*
 * Carries encoded frames to one client socket and tells the reader when to pause. send() appends
 * to pending_, and flushLocked() tries the socket once and leaves the rest to writerLoop(), which
 * takes the whole backlog and writes it without the lock. Unsent bytes and open work tickets both
 * feed waitForRoom(). Failures go through breakLocked(), which only shuts the socket down;
 * release() joins the writer and then closes the descriptor. ConnectionHandle forwards to all this
 * and treats a missing connection as a closed one.
 */
#include "Connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "Tessan/ConnectionHandle.h"
#include "Tessan/Framing.h"
#include "Tessan/MessageHandler.h"

namespace Tessan {

MessageHandler::~MessageHandler() = default;

// The writer thread uses this object through a plain pointer, so it must be joined before the
// members go. After an earlier release() this finds nothing left to do.
Connection::~Connection() { release(); }

// True means written or queued, not received by the peer. While the connection is held, frames
// only collect in pending_.
bool Connection::send(const Message& message) {
    const std::string frame = Framing::encode(message);
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ < 0 || broken_ || stopping_) return false;
    // Bytes the writer has already taken are not in pending_ and come on top of this bound.
    if (pending_.size() + frame.size() > MAX_QUEUED_BYTES) {
        breakLocked();
        return false;
    }
    pending_ += frame;
    if (!held_) flushLocked();
    return !broken_;
}

void Connection::flushLocked() {
    // While the writer has bytes in hand, a direct write here would land in the middle of them and
    // spoil the stream.
    if (!writing_ && !pending_.empty()) {
        // The socket is only tried, never waited for, so the lock is short.
        for (;;) {
            const ssize_t n = ::send(fd_, pending_.data(), pending_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n >= 0) {
                // The socket may take part of a frame: of 1000 bytes it may accept 600, and the
                // 400 left must go out before anything else. They stay at the front of pending_
                // for the writer.
                pending_.erase(0, static_cast<size_t>(n));
                break;
            }
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                breakLocked();
                return;
            }
            break;
        }
    }
    if (pending_.empty() || writing_) {
        if (writing_) wake_.notify_one();
        return;
    }
    if (!writer_.joinable()) writer_ = std::thread(&Connection::writerLoop, this);
    wake_.notify_one();
}

bool Connection::writeAll(int fd, const std::string& data) {
    size_t done = 0;
    auto deadline = std::chrono::steady_clock::now() + sendTimeout_;
    while (done < data.size()) {
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<size_t>(n);
            // Progress renews the deadline. With a time-out of 5000 ms, one byte accepted after
            // 4900 ms allows waiting until 9900 ms, so a slow peer is kept and a stuck one is not.
            deadline = std::chrono::steady_clock::now() + sendTimeout_;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd entry{fd, POLLOUT, 0};
        if (::poll(&entry, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
    }
    return true;
}

// Swapping takes all queued frames at once and leaves pending_ empty for new ones, which go out in
// the next round, so order holds. writing_ and writingBytes_ are set before the lock is dropped,
// so that flushLocked() keeps off the socket and the batch still counts as unsent until it is
// written whole.
void Connection::writerLoop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || broken_ || (!held_ && !pending_.empty()); });
        if (stopping_ || broken_) return;
        std::string out;
        out.swap(pending_);
        writing_ = true;
        writingBytes_ = out.size();
        const int fd = fd_;
        lock.unlock();
        const bool written = writeAll(fd, out);
        lock.lock();
        writing_ = false;
        writingBytes_ = 0;
        room_.notify_all();
        if (!written) {
            // A peer that takes nothing for the send time-out, or a half-written frame:
            // the stream is unusable, end the connection.
            breakLocked();
            return;
        }
    }
}

// There is no way back from broken_. The shutdown wakes a reader in recv and a writer in poll; the
// descriptor is not closed here, because both may still use its number, which the system could
// give to another socket.
void Connection::breakLocked() {
    broken_ = true;
    pending_.clear();
    pending_.shrink_to_fit();
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    wake_.notify_one();
    room_.notify_all();
}

void Connection::accept() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = false;
    if (fd_ >= 0 && !broken_) flushLocked();
}

void Connection::refuse() {
    std::lock_guard<std::mutex> lock(mutex_);
    breakLocked();
}

// Sets neither broken_ nor stopping_, so queued frames are not cleared here; shutDown_ makes
// waitForRoom() fail, and the reader then goes on to release().
void Connection::shutdown() {
    std::lock_guard<std::mutex> lock(mutex_);
    shutDown_ = true;
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    room_.notify_all();
}

// Tested before a frame is read, so what that frame causes may still go past a bound. Open work
// must be below its limit, leaving a place for one more ticket.
bool Connection::hasRoomLocked() const {
    return pending_.size() + writingBytes_ <= ConnectionHandle::MAX_UNSENT_FOR_READING &&
           openWork_ < ConnectionHandle::MAX_OPEN_WORK;
}

bool Connection::waitForRoom() {
    std::unique_lock<std::mutex> lock(mutex_);
    room_.wait(lock, [this] { return shutDown_ || broken_ || stopping_ || hasRoomLocked(); });
    return !(shutDown_ || broken_ || stopping_);
}

// Closes one unit of a connection's open work when the last copy goes.
class WorkTicket {
public:
    explicit WorkTicket(std::weak_ptr<Connection> connection) : connection_(std::move(connection)) {}
    ~WorkTicket() {
        // The weak pointer keeps a ticket held elsewhere from prolonging the connection's life;
        // once that has gone there is no count to lower.
        if (auto connection = connection_.lock()) connection->endWork();
    }
    WorkTicket(const WorkTicket&) = delete;
    WorkTicket& operator=(const WorkTicket&) = delete;

private:
    std::weak_ptr<Connection> connection_;
};

std::shared_ptr<const void> Connection::openWork() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++openWork_;
    }
    // weak_from_this() needs a connection owned by a shared_ptr; otherwise the ticket would point
    // at nothing and the count would never go down.
    return std::make_shared<WorkTicket>(weak_from_this());
}

void Connection::endWork() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (openWork_ > 0) --openWork_;
    room_.notify_all();
}

void Connection::release() {
    std::thread writer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        // Wakes a writer waiting on the socket.
        if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
        wake_.notify_one();
        room_.notify_all();
        writer.swap(writer_);
    }
    // Joined without mutex_, which the writer needs to finish; holding it here would deadlock.
    // Closing comes after the join because the writer works on a copy of the descriptor.
    if (writer.joinable()) writer.join();
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.clear();
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

// Stays true after shutdown() or a break, until release() has closed the descriptor.
bool Connection::isOpen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return fd_ >= 0;
}

// A handler added twice is kept once, so it gets each message once. The pointer is not owned and
// must stay valid while registered.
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

// Returns a copy, so callbacks run without handlersMutex_ and may add or remove handlers; a change
// counts from the next copy on.
std::vector<MessageHandler*> Connection::handlers() {
    std::lock_guard<std::mutex> lock(handlersMutex_);
    return handlers_;
}

// Connection ids start at 1, so 0 stands for a handle without a connection.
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
std::shared_ptr<const void> ConnectionHandle::openWork() const {
    return connection_ ? connection_->openWork() : nullptr;
}
void ConnectionHandle::close() const {
    if (connection_) connection_->shutdown();
}

}  // namespace Tessan
