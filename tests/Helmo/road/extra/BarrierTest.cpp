// The product-release barrier and the off-line worker with the real application server,
// its communicator and TCP clients on a loopback port.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "ExtraSupport.h"
#include "Gondal/Win32Event.h"
#include "Kavel/EventManager.h"
#include "ServerTestSupport.h"
#include "Tessan/TCPAcceptor.h"
#include "core/ApplicationContext.h"
#include "platform/Server_T.h"
#include "servers/ConnectionLost.h"
#include "servers/NoConnections.h"
#include "servers/OffLineWorkerHandler.h"
#include "servers/ResponseBarrier.h"
#include "servers/ServerCommunicator.h"

using namespace ServerTest;
using ProductManagement::ResponseBarrier;

namespace {

// Only the side effect of this initialiser matters: it registers the shared environment before
// main runs the tests.
const bool registered = ExtraTest::ensureEnvironment();
const int32_t KIND_JSON = 1;
const char CONFIRM[] = "{\"mid\":\"release_prod_confirm\"}";

// A core-library release event: manual reset, so a test can look at it more than once.
struct CoreEvent : Gondal::Win32Event {
    CoreEvent() : Gondal::Win32Event(true, false) {}
    // The default of 0 looks at the state without waiting. The tests pass 300 to give a premature
    // signal time to show, and 20000 as a generous limit for a signal that must come.
    bool signalled(unsigned long ms = 0) { return wait(ms); }
};

class Barrier : public ::testing::Test {
protected:
    Barrier() {
        server.setOption("listening_address", "127.0.0.1");
        // Port 0 lets the system choose a free port, so getPort gives the real number only after
        // listen.
        server.setOption("listening_port", "0");
        server.getAcceptor().listen();
        port = server.getAcceptor().getPort();
        server.start();
        // Set before the barrier is made, because the barrier's worker runs from its construction
        // on.
        ApplicationContext::getInstance().setCommunicator(&communicator);
        barrier = std::make_unique<ResponseBarrier>();
        barrier->setEventManager(&manager);
        manager.addEventListener(ProtocolMessages::ConnectionLost::TYPE, barrier.get());
        manager.addEventListener(ResponseBarrier::CONFIRM_TYPE, barrier.get());
        // Told after the barrier, so a recorded confirmation has been handled by it.
        manager.addEventListener(ResponseBarrier::CONFIRM_TYPE, &confirmations);
        // Also added after the barrier: once a loss is recorded here, the barrier has already
        // dealt with it, and a test may look at getPending.
        manager.addEventListener(ProtocolMessages::ConnectionLost::TYPE, &losses);
    }
    // The barrier leaves the manager before it is freed, so no event can reach a deleted listener.
    // The recorders stay until the server has stopped, since connections may still end during the
    // stop. The context's pointer is cleared because the communicator is a member and dies with
    // the fixture.
    ~Barrier() override {
        manager.removeEventListener(barrier.get());
        barrier.reset();
        server.stop();
        manager.removeEventListener(&confirmations);
        manager.removeEventListener(&losses);
        ApplicationContext::getInstance().setCommunicator(nullptr);
    }

    // A connected client that has read its greeting.
    std::unique_ptr<Client> client() {
        auto connected = std::make_unique<Client>(port);
        int32_t kind;
        std::string text;
        // The greeting is four frames long. One left unread would later be taken by next() for a
        // release notice.
        for (int i = 0; i < 4; ++i) EXPECT_TRUE(connected->readFrame(kind, text));
        return connected;
    }
    // The next message a client gets, parsed.
    static nlohmann::json next(Client& client) {
        int32_t kind;
        std::string text;
        // A closed connection gives a null value and broken text a discarded one. Neither is an
        // object, so value() in expectNotice throws and the test fails.
        if (!client.readFrame(kind, text)) return nlohmann::json();
        return nlohmann::json::parse(text, nullptr, false);
    }
    static void expectNotice(Client& client, const std::string& code) {
        nlohmann::json notice = next(client);
        EXPECT_EQ(notice.value("mid", ""), "release_prod");
        EXPECT_EQ(notice.value("code", ""), code);
        EXPECT_EQ(notice.value("path", ""), "/charts/" + code);
        EXPECT_EQ(notice.value("type", ""), "chart");
    }
    // The barrier gets the address of the event, so the event must live until it is signalled.
    // With clients connected the call returns while the event is still unset, which lets the test
    // play the client's part on the same thread.
    void remove(CoreEvent& event, const std::string& code) {
        barrier->syncRemove(&event, code, "/charts/" + code, "chart");
    }

    // The order of the members matters. The communicator is built from the addresses of the
    // manager and the server, so both stand above it, and as members die in reverse order they
    // also outlive it.
    Kavel::EventManager manager{false};
    RecordingListener confirmations{"confirmations"};
    RecordingListener losses{"losses"};
    Tessan::Server_T<Tessan::TCPAcceptor> server;
    ServerCommunicator communicator{&manager, &server};
    std::unique_ptr<ResponseBarrier> barrier;
    unsigned short port = 0;
};

// The check does not wait, so the event must already be set when syncRemove returns.
TEST_F(Barrier, NoClientSignalsTheCoreAtOnce) {
    CoreEvent event;
    remove(event, "C1");
    EXPECT_TRUE(event.signalled());
}

// Three clients owe an answer. The first confirms, which leaves two; the second closes its
// connection, which counts as an answer and leaves one; the third confirms and the event is set.
// The 300 ms checks in between would catch a signal given too early.
TEST_F(Barrier, WaitsUntilEveryClientConfirmedOrLeft) {
    auto x = client();
    auto y = client();
    auto z = client();
    CoreEvent event;
    remove(event, "C1");
    expectNotice(*x, "C1");
    expectNotice(*y, "C1");
    expectNotice(*z, "C1");
    ASSERT_TRUE(x->sendFrame(KIND_JSON, CONFIRM));
    ASSERT_TRUE(confirmations.waitForCount(1));
    EXPECT_FALSE(event.signalled(300));
    y->close();  // leaves without confirming
    ASSERT_TRUE(losses.waitForCount(1));
    EXPECT_FALSE(event.signalled(300));
    EXPECT_EQ(barrier->getPending().size(), 1u);
    ASSERT_TRUE(z->sendFrame(KIND_JSON, CONFIRM));
    EXPECT_TRUE(event.signalled(20000));
}

TEST_F(Barrier, NewClientsAreRefusedWhileANoticeIsOut) {
    auto x = client();
    CoreEvent event;
    remove(event, "C1");
    expectNotice(*x, "C1");
    Client late(port);
    EXPECT_EQ(late.readToEnd(), "");  // closed without a byte
    EXPECT_EQ(communicator.getConnectionIds().size(), 1u);
    ASSERT_TRUE(x->sendFrame(KIND_JSON, CONFIRM));
    ASSERT_TRUE(event.signalled(20000));
    // Connections are let in again once the release is done.
    ASSERT_TRUE(waitFor([&] {
        // Each try opens a new connection, because a refused one is closed and cannot be greeted
        // later.
        Client again(port);
        int32_t kind;
        std::string text;
        return again.readFrame(kind, text) && text.find("INVITE") != std::string::npos;
    }));
}

TEST_F(Barrier, ReleasesAreServedOneAfterAnother) {
    auto x = client();
    CoreEvent first, second, third;
    remove(first, "C1");
    remove(second, "C2");
    remove(third, "C3");
    CoreEvent* events[] = {&first, &second, &third};
    const char* codes[] = {"C1", "C2", "C3"};
    for (int i = 0; i < 3; ++i) {
        expectNotice(*x, codes[i]);
        // Starts at the current product, as the earlier events are set and stay set. While the
        // notice for C2 is out, second and third must both be unset, so one confirmation never
        // releases two products.
        for (int later = i; later < 3; ++later) EXPECT_FALSE(events[later]->signalled()) << codes[i];
        ASSERT_TRUE(x->sendFrame(KIND_JSON, CONFIRM));
        EXPECT_TRUE(events[i]->signalled(20000)) << codes[i];
    }
}

TEST_F(Barrier, AStaleConfirmationDoesNotReleaseTheNextProduct) {
    auto x = client();
    ASSERT_TRUE(x->sendFrame(KIND_JSON, CONFIRM));
    // Without this wait the early confirmation could still be on its way when the removal starts,
    // and would then count as a real answer to C4.
    ASSERT_TRUE(confirmations.waitForCount(1));
    CoreEvent event;
    remove(event, "C4");
    expectNotice(*x, "C4");
    EXPECT_FALSE(event.signalled(300));
    ASSERT_TRUE(x->sendFrame(KIND_JSON, CONFIRM));
    EXPECT_TRUE(event.signalled(20000));
}

TEST_F(Barrier, ForgedConfirmationOfAnotherClassIsIgnored) {
    auto x = client();
    CoreEvent event;
    remove(event, "C5");
    expectNotice(*x, "C5");
    // It carries the type string of a confirmation but is a plain Event. The barrier must
    // therefore check the class as well as the type, and the one pending client stays pending.
    Kavel::Event forged(ResponseBarrier::CONFIRM_TYPE);
    barrier->execute(forged);
    EXPECT_EQ(barrier->getPending().size(), 1u);
    ASSERT_TRUE(x->sendFrame(KIND_JSON, CONFIRM));
    EXPECT_TRUE(event.signalled(20000));
}

TEST_F(Barrier, DestroyingTheBarrierEndsItsWorkerAndLetsTheCoreGo) {
    // The fixture's own barrier goes first, so that the log captured below comes from the new one.
    // The barriers made in this test are not registered with the manager, so no confirmation or
    // loss can free the events: only the teardown does.
    manager.removeEventListener(barrier.get());
    barrier.reset();
    {
        LogCapture log;
        barrier = std::make_unique<ResponseBarrier>();
        ASSERT_TRUE(waitFor([&] { return log.contains("BARRIER: peeking request"); }));
        barrier.reset();  // worker idle on the empty queue
        EXPECT_TRUE(log.contains("Abort received on the queue, the thread is exiting..."));
    }
    barrier = std::make_unique<ResponseBarrier>();
    auto x = client();
    CoreEvent waiting, queued;
    remove(waiting, "C1");
    // This request waits behind C1, so the teardown meets both cases: a notice already sent and a
    // request still queued.
    remove(queued, "C2");
    expectNotice(*x, "C1");
    // The client never answers: the teardown must not wait for it.
    barrier.reset();
    EXPECT_TRUE(waiting.signalled());
    EXPECT_TRUE(queued.signalled());
    // New connections are let in again.
    EXPECT_TRUE(waitFor([&] { return communicator.getConnectionIds().size() == 1u; }));
    Client again(port);
    int32_t kind;
    std::string text;
    EXPECT_TRUE(again.readFrame(kind, text));
}

TEST_F(Barrier, LastClientLeavingSchedulesTheHeldWorkOnce) {
    ProductManagement::OffLineWorkerHandler offline;
    manager.addEventListener(ProtocolMessages::NoConnections::TYPE, &offline);
    // The journal is shared by all tests of the process, so the test compares with a starting
    // count and not with zero.
    const size_t before = ExtraTest::journalCount("Init");
    auto x = client();
    auto y = client();
    x->close();
    ASSERT_TRUE(losses.waitForCount(1));
    EXPECT_EQ(ExtraTest::journalCount("Init"), before);
    y->close();
    ASSERT_TRUE(ExtraTest::waitForJournal("Init", before + 1));
    // Once the second loss has been delivered, the count is read again to show that the two
    // departures gave a single Init.
    ASSERT_TRUE(losses.waitForCount(2));
    EXPECT_EQ(ExtraTest::journalCount("Init"), before + 1);
    // Another event class of the same type is not acted on.
    Kavel::Event forged(ProtocolMessages::NoConnections::TYPE);
    offline.execute(forged);
    EXPECT_EQ(ExtraTest::journalCount("Init"), before + 1);
    // The handler is a local object while the manager lives on in the fixture, so it must be taken
    // off before it goes out of scope.
    manager.removeEventListener(&offline);
}

}  // namespace
