// One client connection of the application server (internal). Shared by its handles and
// the ConnectionManager. send() never blocks on the socket: a frame is written at once when
// the socket takes it, otherwise queued for the connection's writer thread, the only other
// writer, so frames leave in the order they were sent. The writer drops the connection
// when the peer takes no byte for the send time-out. The descriptor is closed only by the
// reader thread when it ends (release()), after the writer has stopped.
//
// The reader reads the next frame only while the connection is not over either bound:
// unsent answers (a peer that does not read gets nothing more read either) and open work
// tickets (what its messages started elsewhere, such as requests queued for the core
// library). Over a bound the socket is left unread, so TCP holds the peer back.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Tessan/ConnectionHandle.h"
#include "Tessan/Message.h"

namespace Tessan {

class MessageHandler;

class Connection : public std::enable_shared_from_this<Connection> {
public:
    // A peer that lets more than this pile up unread is dropped: memory stays bounded.
    static constexpr size_t MAX_QUEUED_BYTES = 64u * 1024u * 1024u;

    Connection(int32_t id, int fd, std::chrono::milliseconds sendTimeout)
        : id_(id), fd_(fd), sendTimeout_(sendTimeout) {}
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    int32_t id() const { return id_; }
    int fd() const { return fd_; }

    // Queues one frame; false when the connection is broken or closed.
    bool send(const Message& message);
    // Wakes the reader and the writer (shutdown of both directions); the descriptor stays
    // until release().
    void shutdown();
    // For the reader: waits until the connection is under both bounds; false when it is
    // shut down or broken meanwhile.
    bool waitForRoom();
    // A work ticket: the count of open work goes down when the last copy is dropped, on
    // any thread, also after the connection has gone.
    std::shared_ptr<const void> openWork();
    // Stops and joins the writer, then closes the descriptor; sends fail from then on.
    // Called by the reader thread only.
    void release();
    bool isOpen();

    // While held, frames are kept back: accept() lets them go in order, refuse() drops them.
    void accept();
    void refuse();

    void addHandler(MessageHandler* handler);
    void removeHandler(MessageHandler* handler);
    std::vector<MessageHandler*> handlers();

private:
    friend class WorkTicket;
    bool hasRoomLocked() const;
    void endWork();

    // With mutex_ held: writes what the socket takes now, hands the rest to the writer.
    void flushLocked();
    void breakLocked();
    void writerLoop();
    // Writes all of data, waiting at most the send time-out for each bit of progress.
    bool writeAll(int fd, const std::string& data);

    const int32_t id_;
    std::mutex mutex_;  // guards everything below
    std::condition_variable wake_;
    std::condition_variable room_;  // the reader waits here for the bounds
    int fd_;
    const std::chrono::milliseconds sendTimeout_;
    bool held_ = true;
    bool broken_ = false;
    bool stopping_ = false;
    bool shutDown_ = false;
    unsigned openWork_ = 0;
    size_t writingBytes_ = 0;  // taken from pending_ by the writer, not yet written
    bool writing_ = false;  // the writer holds frames taken from pending_ (writingBytes_)
    std::string pending_;   // encoded frames not yet written, in order
    std::thread writer_;    // started the first time the socket does not take a frame at once
    std::mutex handlersMutex_;
    std::vector<MessageHandler*> handlers_;
};

}  // namespace Tessan
