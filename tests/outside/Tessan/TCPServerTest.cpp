#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <csignal>
#include <set>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Gondal/Exception.h"
#include "TestSupport.h"
#include "Tessan/Budget.h"
#include "Tessan/ConnectionHandle.h"
#include "Tessan/ConnectionListener.h"
#include "Tessan/ConnectionManager.h"
#include "Tessan/Framing.h"
#include "Tessan/MessageHandler.h"
#include "Tessan/TCPAcceptor.h"

using Tessan::ConnectionHandle;
using Tessan::Message;
using TessanTest::Client;
using TessanTest::waitFor;

namespace {

// Records every callback of the server; each test may decide on new connections.
class Recorder : public Tessan::ConnectionListener, public Tessan::MessageHandler {
public:
    std::function<bool(const ConnectionHandle&)> decide;

    bool onNewConnection(const ConnectionHandle& handle) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            newIds_.push_back(handle.getId());
        }
        handle.registerMessageListener(this);
        return decide ? decide(handle) : true;
    }
    void onConnectionLost(int32_t id) override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++lost_[id];
    }
    void msgReceive(const Message& message) override {
        std::lock_guard<std::mutex> lock(mutex_);
        messages_.push_back(message);
    }

    std::vector<int32_t> newIds() {
        std::lock_guard<std::mutex> lock(mutex_);
        return newIds_;
    }
    std::map<int32_t, int> lost() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lost_;
    }
    std::vector<Message> messages() {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }

private:
    std::mutex mutex_;
    std::vector<int32_t> newIds_;
    std::map<int32_t, int> lost_;
    std::vector<Message> messages_;
};

class TCPServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        manager_.registerConnectionListener(&recorder_);
        acceptor_.listen();
        acceptor_.start();
        port_ = acceptor_.getPort();
        ASSERT_NE(port_, 0);
    }
    void TearDown() override {
        // The order of the server object: the manager first, then the acceptor.
        manager_.close();
        acceptor_.stop();
    }

    // Connects and waits until the server has told the listener.
    std::unique_ptr<Client> connect() {
        const size_t before = recorder_.newIds().size();
        auto client = std::make_unique<Client>(port_);
        EXPECT_TRUE(client->connected());
        EXPECT_TRUE(waitFor([&] { return recorder_.newIds().size() > before; }));
        return client;
    }

    Recorder recorder_;
    Tessan::ConnectionManager manager_;
    Tessan::TCPAcceptor acceptor_{&manager_, "127.0.0.1", 0};
    unsigned short port_ = 0;
};

}  // namespace

TEST(Framing, HeaderIsKindThenLengthBigEndian) {
    const std::string frame = Tessan::Framing::encode(1, "{}\n");
    EXPECT_EQ(frame, std::string("\0\0\0\x01\0\0\0\x03{}\n", 11));
    int32_t kind = 0;
    uint32_t length = 0;
    Tessan::Framing::decodeHeader(reinterpret_cast<const unsigned char*>("\x80\0\0\x02\x01\0\0\0"), kind, length);
    EXPECT_EQ(static_cast<uint32_t>(kind), 0x80000002u);
    EXPECT_EQ(length, 0x01000000u);
}

TEST_F(TCPServerTest, FramesTravelBothWays) {
    auto client = connect();
    const int32_t id = recorder_.newIds().at(0);

    const std::string json = "{\"mid\":\"availprods\"}";
    ASSERT_TRUE(client->sendFrame(1, json));
    // A frame that arrives in pieces, one with zero bytes inside, and an empty one.
    const std::string binary("a\0b", 3);
    const std::string frame = Tessan::Framing::encode(3, binary);
    for (char byte : frame) {
        ASSERT_TRUE(client->sendAll(std::string(1, byte)));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(client->sendFrame(7, ""));
    ASSERT_TRUE(waitFor([&] { return recorder_.messages().size() == 3; }));
    auto messages = recorder_.messages();
    EXPECT_EQ(messages[0].getKind(), 1);
    EXPECT_EQ(messages[0].getText(), json);
    EXPECT_EQ(messages[0].getConnectionId(), id);
    EXPECT_EQ(messages[1].getKind(), 3);
    EXPECT_EQ(messages[1].getText(), binary);
    EXPECT_EQ(messages[2].getKind(), 7);
    EXPECT_EQ(messages[2].getSize(), 0u);

    // To one connection, by handle and by id, then to all.
    auto second = connect();
    EXPECT_TRUE(manager_.getConnection(id).send(Message(1, "{\"mid\":\"INVITE\"}\n")));
    EXPECT_TRUE(manager_.send(id, Message(3, binary)));
    EXPECT_EQ(manager_.send(Message(1, "all")), 2u);
    int32_t kind = 0;
    std::string text;
    ASSERT_TRUE(client->readFrame(kind, text));
    EXPECT_EQ(kind, 1);
    EXPECT_EQ(text, "{\"mid\":\"INVITE\"}\n");
    ASSERT_TRUE(client->readFrame(kind, text));
    EXPECT_EQ(kind, 3);
    EXPECT_EQ(text, binary);
    for (Client* c : {client.get(), second.get()}) {
        ASSERT_TRUE(c->readFrame(kind, text));
        EXPECT_EQ(text, "all");
    }
    EXPECT_FALSE(manager_.send(987654, Message(1, "nobody")));
}

// A large frame's text is charged to the frames' budget as it arrives, and the frame is
// handed on only once its share of the documents' memory is free; meanwhile small frames of
// other connections go on, and a closing server ends its wait.
TEST_F(TCPServerTest, ALargeFrameWaitsForItsShareOfMemory) {
    Tessan::Budget& documents = Tessan::Budget::documents();
    Tessan::Budget& frames = Tessan::Budget::frames();
    const std::string large(1u << 20, 'L');
    auto big = connect();
    auto other = connect();
    {
        // Part of it: what has arrived is charged (in the buffer's steps), not the whole.
        const std::string frame = Tessan::Framing::encode(Tessan::Message(1, large));
        ASSERT_TRUE(big->sendAll(frame.substr(0, 100 * 1024)));
        ASSERT_TRUE(waitFor([&] { return frames.inUse() == 128u * 1024u; }));
        big->reset();
        ASSERT_TRUE(waitFor([&] { return frames.inUse() == 0; }));
        big = connect();
    }
    {
        Tessan::Budget::Lease taken = documents.tryTake(Tessan::Budget::DOCUMENT_BYTES);
        ASSERT_TRUE(taken);
        // Sent on a thread: the server reads none of it while it waits.
        std::thread sender([&] { big->sendFrame(1, large); });
        EXPECT_TRUE(waitFor([&] { return documents.waiting() == 1; }));
        EXPECT_EQ(frames.inUse(), large.size());
        EXPECT_TRUE(other->sendFrame(1, "small"));
        EXPECT_TRUE(waitFor([&] { return recorder_.messages().size() == 1; }));
        const auto first = recorder_.messages();
        EXPECT_TRUE(first.size() == 1 && first[0].getText() == "small");
        taken.reset();
        sender.join();
    }
    ASSERT_TRUE(waitFor([&] { return recorder_.messages().size() == 2; }));
    EXPECT_EQ(recorder_.messages()[1].getText(), large);
    EXPECT_TRUE(waitFor([&] { return documents.inUse() == 0; }));

    Tessan::Budget::Lease taken = documents.tryTake(Tessan::Budget::DOCUMENT_BYTES);
    std::thread sender([&] { big->sendFrame(1, large); });
    EXPECT_TRUE(waitFor([&] { return documents.waiting() == 1; }));
    manager_.close();  // returns once the waiting connection's thread has ended
    EXPECT_EQ(documents.waiting(), 0u);
    sender.join();
    EXPECT_EQ(recorder_.messages().size(), 2u);
}

TEST_F(TCPServerTest, OversizedFrameClosesOnlyThatConnection) {
    for (uint32_t length : {0x7FFFFFFFu, Tessan::Framing::MAX_TEXT_SIZE + 1}) {
        auto bad = connect();
        auto good = connect();
        const int32_t badId = recorder_.newIds().end()[-2];
        std::string header = Tessan::Framing::encode(1, "");
        header[4] = static_cast<char>(length >> 24);
        header[5] = static_cast<char>(length >> 16);
        header[6] = static_cast<char>(length >> 8);
        header[7] = static_cast<char>(length);
        ASSERT_TRUE(bad->sendAll(header + "some text"));
        EXPECT_TRUE(bad->closedByPeer());
        EXPECT_TRUE(waitFor([&] { return recorder_.lost().count(badId) == 1; }));

        const size_t before = recorder_.messages().size();
        ASSERT_TRUE(good->sendFrame(1, "{}"));
        EXPECT_TRUE(waitFor([&] { return recorder_.messages().size() == before + 1; }));
    }
    for (const Message& m : recorder_.messages()) EXPECT_EQ(m.getText(), "{}");
}

TEST_F(TCPServerTest, HundredAndFirstConnectionIsRefusedWithoutAByte) {
    EXPECT_EQ(manager_.getMaxConnections(), 100u);
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 100; ++i) clients.push_back(std::make_unique<Client>(port_));
    ASSERT_TRUE(waitFor([&] { return recorder_.newIds().size() == 100; }, 60000));
    EXPECT_EQ(manager_.getConnectionCount(), 100u);

    Client extra(port_);
    ASSERT_TRUE(extra.connected());
    EXPECT_TRUE(extra.closedByPeer());
    EXPECT_EQ(recorder_.newIds().size(), 100u);  // never reported
    EXPECT_EQ(manager_.send(Message(1, "all")), 100u);

    // One leaves: there is room again.
    clients[0]->close();
    ASSERT_TRUE(waitFor([&] { return manager_.getConnectionCount() == 99; }));
    auto again = connect();
    EXPECT_EQ(recorder_.newIds().size(), 101u);
}

TEST_F(TCPServerTest, NewConnectionIsInTheBroadcastSetBeforeItsListenerRuns) {
    // Accepted: a broadcast made while the listener runs arrives, in order with the
    // listener's own greeting.
    recorder_.decide = [this](const ConnectionHandle& handle) {
        EXPECT_EQ(manager_.getConnectionIds().count(handle.getId()), 1u);
        manager_.send(Message(1, "notice"));
        handle.send(Message(1, "invite"));
        return true;
    };
    auto accepted = connect();
    int32_t kind = 0;
    std::string text;
    ASSERT_TRUE(accepted->readFrame(kind, text));
    EXPECT_EQ(text, "notice");
    ASSERT_TRUE(accepted->readFrame(kind, text));
    EXPECT_EQ(text, "invite");

    // Refused: whatever was sent meanwhile is dropped; the peer sees a close and nothing
    // else, and the loss is reported once.
    recorder_.decide = [this](const ConnectionHandle& handle) {
        manager_.send(Message(1, "notice"));
        handle.send(Message(1, "invite"));
        return false;
    };
    auto refused = connect();
    const int32_t refusedId = recorder_.newIds().back();
    bool timedOut = true;
    EXPECT_EQ(refused->readToEnd(&timedOut), "");
    EXPECT_FALSE(timedOut);
    EXPECT_TRUE(waitFor([&] { return recorder_.lost().count(refusedId) == 1; }));
    EXPECT_EQ(manager_.getConnectionIds(), std::set<int32_t>{recorder_.newIds().front()});
}

TEST_F(TCPServerTest, EveryConnectionIsReportedLostExactlyOnce) {
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 6; ++i) clients.push_back(connect());
    auto ids = recorder_.newIds();
    ASSERT_EQ(ids.size(), 6u);

    clients[0]->close();                                // orderly close
    ::shutdown(clients[1]->fd(), SHUT_WR);              // half close
    clients[2]->reset();                                // RST
    clients[3]->sendAll(std::string("\0\0\0\x01\0\0", 6));  // part of a header, then gone
    clients[3]->close();
    manager_.getConnection(ids[4]).close();             // closed by the server
    ASSERT_TRUE(waitFor([&] { return recorder_.lost().size() == 5; }));
    EXPECT_FALSE(manager_.getConnection(ids[4]).isValid());
    // ids[5] stays until the manager closes; a second close changes nothing.
    manager_.close();
    manager_.close();
    auto lost = recorder_.lost();
    ASSERT_EQ(lost.size(), 6u);
    for (int32_t id : ids) EXPECT_EQ(lost[id], 1) << id;
    EXPECT_TRUE(clients[5]->closedByPeer());

    // Closed: new connections are refused until it opens again.
    Client late(port_);
    EXPECT_TRUE(late.closedByPeer());
    EXPECT_EQ(recorder_.newIds().size(), 6u);
    manager_.open();
    auto reopened = connect();
    EXPECT_EQ(recorder_.newIds().size(), 7u);
}

TEST_F(TCPServerTest, PeerResetDuringSendsDoesNotEndTheProcess) {
    struct sigaction current {};
    ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &current), 0);
    EXPECT_EQ(current.sa_handler, SIG_IGN);

    auto client = connect();
    const int32_t id = recorder_.newIds().back();
    ConnectionHandle handle = manager_.getConnection(id);
    const Message big(1, std::string(1024 * 1024, 'x'));
    std::atomic<bool> failed{false};
    std::thread sender([&] {
        for (int i = 0; i < 2000 && !failed; ++i)
            if (!handle.send(big) || manager_.send(big) == 0) failed = true;
    });
    std::string first;
    ASSERT_TRUE(client->readExactly(100, first));
    client->reset();
    sender.join();
    EXPECT_TRUE(failed);
    EXPECT_TRUE(waitFor([&] { return recorder_.lost().count(id) == 1; }));
    EXPECT_FALSE(handle.send(Message(1, "after")));  // a handle kept after the loss
    EXPECT_FALSE(handle.isOpen());
}

TEST(TCPAcceptor, StopsTwiceAndItsPortCanBeTakenAgain) {
    Tessan::ConnectionManager manager;
    auto acceptor = std::make_unique<Tessan::TCPAcceptor>(&manager, "127.0.0.1", 0);
    acceptor->listen();
    acceptor->start();
    const unsigned short port = acceptor->getPort();
    {
        Client client(port);
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(waitFor([&] { return manager.getConnectionCount() == 1; }));
    }
    manager.close();
    acceptor->stop();
    acceptor->stop();
    EXPECT_FALSE(acceptor->isListening());

    Tessan::TCPAcceptor again(&manager, "127.0.0.1", port);
    EXPECT_NO_THROW(again.listen());
    Tessan::TCPAcceptor clash(&manager, "127.0.0.1", port);
    EXPECT_THROW(clash.listen(), Gondal::SocketException);
    Tessan::TCPAcceptor bad(&manager, "not an address", 0);
    EXPECT_THROW(bad.listen(), Gondal::SocketException);
}

// Sends far more than the socket buffers hold to a client that never reads.
static void flood(const ConnectionHandle& handle) {
    const Message big(1, std::string(1024 * 1024, 'x'));
    for (int i = 0; i < 32; ++i)
        if (!handle.send(big)) return;
}

TEST_F(TCPServerTest, SendingNeverWaitsForAPeerThatDoesNotRead) {
    auto stalled = connect();  // never reads
    const int32_t stalledId = recorder_.newIds().back();
    auto reader = connect();
    const int32_t readerId = recorder_.newIds().back();
    flood(manager_.getConnection(stalledId));

    // The other client gets what is sent to it and to all while the stalled one is still
    // connected, well inside its send time-out.
    ASSERT_TRUE(manager_.send(readerId, Message(1, "one")));
    EXPECT_EQ(manager_.send(Message(1, "all")), 2u);
    int32_t kind = 0;
    std::string text;
    ASSERT_TRUE(reader->readFrame(kind, text));
    EXPECT_EQ(text, "one");
    ASSERT_TRUE(reader->readFrame(kind, text));
    EXPECT_EQ(text, "all");
    EXPECT_EQ(manager_.getConnectionIds().count(stalledId), 1u);
    EXPECT_TRUE(recorder_.lost().empty());

    // Closing the server does not wait for the stalled peer either.
    manager_.close();
    EXPECT_EQ(recorder_.lost().size(), 2u);
}

TEST_F(TCPServerTest, APeerThatDoesNotReadIsDroppedAfterTheSendTimeOut) {
    manager_.setSendTimeout(std::chrono::milliseconds(300));
    auto stalled = connect();
    const int32_t id = recorder_.newIds().back();
    ConnectionHandle handle = manager_.getConnection(id);
    flood(handle);
    EXPECT_TRUE(waitFor([&] { return recorder_.lost().count(id) == 1; }));
    EXPECT_FALSE(handle.send(Message(1, "after")));

    // A reading client with the same time-out gets everything, in order.
    auto reader = connect();
    ConnectionHandle readerHandle = manager_.getConnection(recorder_.newIds().back());
    std::thread sender([&] {
        for (int i = 0; i < 64; ++i) readerHandle.send(Message(1, std::to_string(i) + std::string(512 * 1024, 'y')));
    });
    for (int i = 0; i < 64; ++i) {
        int32_t kind = 0;
        std::string text;
        ASSERT_TRUE(reader->readFrame(kind, text)) << i;
        EXPECT_EQ(text.substr(0, text.find('y')), std::to_string(i));
    }
    sender.join();
}

TEST_F(TCPServerTest, AFrameThatStallsIsClosedAndIdleConnectionsStay) {
    manager_.setFrameTimeout(std::chrono::milliseconds(300));
    auto idle = connect();
    const int32_t idleId = recorder_.newIds().back();
    std::string announced = Tessan::Framing::encode(1, "");
    announced[5] = 0x01;  // 16 MiB, the largest frame allowed
    const std::string small = Tessan::Framing::encode(1, "{\"mid\":\"x\"}");
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"part of a header", announced.substr(0, 4)},
        {"header of a big frame and a little of its text", announced + std::string(1000, 'z')},
        {"all but the last byte of a small frame", small.substr(0, small.size() - 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto stalled = connect();
        const int32_t id = recorder_.newIds().back();
        ASSERT_TRUE(stalled->sendAll(c.bytes));
        EXPECT_TRUE(stalled->closedByPeer());
        EXPECT_TRUE(waitFor([&] { return recorder_.lost().count(id) == 1; }));
    }
    // The idle connection has waited longer than a frame may take and is still served.
    EXPECT_EQ(recorder_.lost().count(idleId), 0u);
    ASSERT_TRUE(idle->sendFrame(1, "{}"));
    EXPECT_TRUE(waitFor([&] { return recorder_.messages().size() == 1; }));
    EXPECT_EQ(recorder_.messages().at(0).getConnectionId(), idleId);
}

namespace {

// Answers each message as a test asks: keeps a work ticket of the sender's connection, or
// sends an answer of the given size back.
class Worker : public Tessan::MessageHandler {
public:
    explicit Worker(Tessan::ConnectionManager& manager) : manager_(manager) {}
    std::atomic<bool> keepTickets{true};
    size_t answerSize = 0;

    void msgReceive(const Message& message) override {
        ConnectionHandle handle = manager_.getConnection(message.getConnectionId());
        if (answerSize) handle.send(Message(1, std::string(answerSize, 'a')));
        if (!keepTickets) return;
        std::lock_guard<std::mutex> lock(mutex_);
        tickets_.push_back(handle.openWork());
    }
    // Drops the oldest count tickets, as another component finishing that work would.
    void finish(size_t count) {
        std::lock_guard<std::mutex> lock(mutex_);
        tickets_.erase(tickets_.begin(), tickets_.begin() + std::min(count, tickets_.size()));
    }

private:
    Tessan::ConnectionManager& manager_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<const void>> tickets_;
};

// Closes the server before a test's own handler goes: no reader thread calls it later.
struct ClosesFirst {
    Tessan::ConnectionManager& manager;
    ~ClosesFirst() { manager.close(); }
};

}  // namespace

TEST_F(TCPServerTest, AConnectionWithOpenWorkIsNotReadUntilTheWorkIsDone) {
    Worker worker(manager_);
    const ClosesFirst closesFirst{manager_};
    recorder_.decide = [&](const ConnectionHandle& handle) {
        handle.registerMessageListener(&worker);
        return true;
    };
    auto busy = connect();
    const int32_t busyId = recorder_.newIds().back();
    auto other = connect();
    auto countFrom = [&](int32_t id) {
        size_t n = 0;
        for (const Message& m : recorder_.messages()) n += m.getConnectionId() == id;
        return n;
    };
    const size_t bound = ConnectionHandle::MAX_OPEN_WORK;
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(busy->sendFrame(1, std::to_string(i)));
    ASSERT_TRUE(waitFor([&] { return countFrom(busyId) == bound; }));

    // Held back: nothing more is read from it, while another client is read as ever.
    ASSERT_TRUE(other->sendFrame(1, "other"));
    ASSERT_TRUE(waitFor([&] { return recorder_.messages().size() == bound + 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(countFrom(busyId), bound);

    // Each finished piece of work lets one more message in, in order.
    worker.finish(2);
    ASSERT_TRUE(waitFor([&] { return countFrom(busyId) == bound + 2; }));
    worker.keepTickets = false;
    worker.finish(bound + 2);
    ASSERT_TRUE(waitFor([&] { return countFrom(busyId) == 20; }));
    std::vector<std::string> texts;
    for (const Message& m : recorder_.messages())
        if (m.getConnectionId() == busyId) texts.push_back(m.getText());
    for (int i = 0; i < 20; ++i) EXPECT_EQ(texts[i], std::to_string(i));

    // A held connection still ends when its peer or the server closes it; tickets that
    // outlive their connection are harmless.
    worker.keepTickets = true;
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(busy->sendFrame(1, "again"));
    ASSERT_TRUE(waitFor([&] { return countFrom(busyId) == 20 + bound; }));
    manager_.close();
    EXPECT_EQ(recorder_.lost().count(busyId), 1u);
    worker.finish(100);
}

TEST_F(TCPServerTest, APeerThatDoesNotReadItsAnswersIsNotReadEither) {
    Worker worker(manager_);
    const ClosesFirst closesFirst{manager_};
    worker.keepTickets = false;
    worker.answerSize = 1024 * 1024;
    recorder_.decide = [&](const ConnectionHandle& handle) {
        handle.registerMessageListener(&worker);
        return true;
    };
    auto client = connect();
    const int frames = 64;
    for (int i = 0; i < frames; ++i) ASSERT_TRUE(client->sendFrame(1, "ask"));
    // Reading stops once the unsent answers pass the bound (after what the sockets hold).
    size_t seen = 0;
    ASSERT_TRUE(waitFor([&] {
        const size_t now = recorder_.messages().size();
        if (now == 0 || now != seen) {
            seen = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            return false;
        }
        return true;
    }));
    EXPECT_LT(seen, static_cast<size_t>(frames));

    // Once the client reads, every answer comes and every frame is read.
    for (int i = 0; i < frames; ++i) {
        int32_t kind = 0;
        std::string text;
        ASSERT_TRUE(client->readFrame(kind, text)) << i;
        EXPECT_EQ(text.size(), worker.answerSize);
    }
    EXPECT_EQ(recorder_.messages().size(), static_cast<size_t>(frames));
}
