// The application server against real TCP clients on a loopback port: the greeting, messages
// becoming events, forged types dropped, connection events, refused connections, and the
// error broadcast of the ErrorHandler.
#include <gtest/gtest.h>

#include "Kavel/EventManager.h"
#include "ServerTestSupport.h"
#include "Tessan/TCPAcceptor.h"
#include "core/ApplicationContext.h"
#include "core/ErrorHandler.h"
#include "platform/Server_T.h"
#include "servers/ConnectionLost.h"
#include "servers/MessageBuilders.h"
#include "servers/ProtocolMessage.h"
#include "servers/ServerCommunicator.h"
#include "servers/WeatherEvent.h"

using namespace ServerTest;

namespace {

// Frame kinds as the clients put them on the wire. Kinds 1 and 3 become events in these tests,
// while a frame of kind 2 makes none.
const int32_t KIND_JSON = 1;
const int32_t KIND_WEATHER = 3;

// The greeting texts are compared byte for byte, so key order and the closing newline count. Port
// 8080 and both paths come from the fixture's constructor, and chartPath is its base path
// "/srv/charts" with "/CHARTS" appended.
const char INVITE[] = "{\"mid\":\"INVITE\",\"version\":\"2.27.0.26\"}\n";
const char SETTINGS[] =
    "{\"mid\":\"settings\",\"url\":\"http://127.0.0.1:8080/Index.html?status=mapstatus\","
    "\"backgroundPath\":\"/data/background\",\"chartPath\":\"/srv/charts/CHARTS\"}\n";
const char STORE_URL[] =
    "{\"mid\":\"param_rsp\",\"name\":\"storeurl\",\"value\":"
    "\"http://127.0.0.1:8080/Index.html?status=store\"}\n";
const char ACCOUNT_CONFIGURED[] =
    "{\"mid\":\"param_rsp\",\"name\":\"accountconfigured\",\"value\":\"false\"}\n";

// A fresh application server on a free port, its communicator and an event manager.
class AppServer : public ::testing::Test {
protected:
    // The configuration is filled before the server starts, because the settings and storeurl
    // greetings are built from it and a client may connect as soon as the server runs.
    AppServer() {
        ApplicationContext& context = ApplicationContext::getInstance();
        PersistentConfiguration& persistent = context.getConfiguration().getPersistentConfiguration();
        persistent.setWebPort(8080);
        persistent.setBaseChartPath("/srv/charts");
        context.setBackgroundProduct(BackgroundProduct("bg", "background_full", "/data/background"));
        server.setOption("listening_address", "127.0.0.1");
        // Port 0 lets the system pick a free port. The real number exists only after listen(), so
        // getPort() must follow it.
        server.setOption("listening_port", "0");
        server.getAcceptor().listen();
        port = server.getAcceptor().getPort();
        server.start();
        context.setCommunicator(&communicator);
    }
    // The server is stopped here, while every member still exists. The communicator is declared
    // after the server and so is destroyed before it, and stopping still reports losses to the
    // listeners.
    ~AppServer() override {
        server.stop();
        // The context outlives the fixture, so its pointer to this test's communicator must not
        // stay behind.
        ApplicationContext::getInstance().setCommunicator(nullptr);
    }

    // A connected client that has read its four greeting messages.
    std::unique_ptr<Client> greeted() {
        auto client = std::make_unique<Client>(port);
        int32_t kind;
        std::string text;
        // Exactly the four frames of NewClientIsGreetedInOrder are consumed, so the next frame a
        // test reads is the first one after the greeting. A change in the number of greeting
        // messages must be made here too.
        for (int i = 0; i < 4; ++i) EXPECT_TRUE(client->readFrame(kind, text));
        return client;
    }
    // Sends a marker broadcast and returns every message that arrived before it.
    static std::vector<std::string> untilMarker(ServerCommunicator& communicator, Client& client) {
        // Relies on one client's messages arriving in the order they were sent. The loop also ends
        // when readFrame fails, and the result then holds what came until that point. The marker
        // goes to all connected clients, not just to the one being read.
        const std::string marker = "{\"mid\":\"marker\"}\n";
        communicator.sendBroadcast(Tessan::Message(KIND_JSON, marker));
        std::vector<std::string> before;
        int32_t kind;
        std::string text;
        while (client.readFrame(kind, text) && text != marker) before.push_back(text);
        return before;
    }

    // A recording listener bound to the types; it lives until the server has stopped, which
    // still reports the last connection losses.
    RecordingListener& record(std::initializer_list<const char*> types) {
        // Each listener has its own allocation, so the raw pointers held by the manager and the
        // references held by tests stay valid when the vector grows. Binding one listener to
        // several types records their events in one common sequence.
        listeners.push_back(std::make_unique<RecordingListener>("recorder"));
        for (const char* type : types) manager.addEventListener(type, listeners.back().get());
        return *listeners.back();
    }

    // The declaration order matters: the communicator takes the addresses of the manager and the
    // server, so both come before it. Members go in reverse order, so the manager and the
    // listeners outlast the server.
    Kavel::EventManager manager{false};
    std::vector<std::unique_ptr<RecordingListener>> listeners;
    Tessan::Server_T<Tessan::TCPAcceptor> server;
    ServerCommunicator communicator{&manager, &server};
    unsigned short port = 0;
};

// Uses a bare Client, since greeted() would swallow the very frames that are checked here.
TEST_F(AppServer, NewClientIsGreetedInOrder) {
    Client client(port);
    const char* expected[] = {INVITE, SETTINGS, STORE_URL, ACCOUNT_CONFIGURED};
    for (const char* text : expected) {
        int32_t kind = 0;
        std::string got;
        ASSERT_TRUE(client.readFrame(kind, got));
        EXPECT_EQ(kind, KIND_JSON);
        EXPECT_EQ(got, text);
    }
    EXPECT_EQ(communicator.getConnectionIds().size(), 1u);
}

TEST_F(AppServer, MessagesBecomeEventsWithTheirConnectionId) {
    RecordingListener& products = record({"availprods"});
    RecordingListener& weather = record({"availweather"});
    auto client = greeted();
    // With a single client connected, the first id in the set is this client's.
    long id = *communicator.getConnectionIds().begin();

    ASSERT_TRUE(client->sendFrame(KIND_JSON, "{\"mid\":\"availprods\",\"x\":\"1\"}"));
    ASSERT_TRUE(client->sendFrame(KIND_WEATHER, "{\"mid\":\"availweather\"}"));
    // Events arrive asynchronously, so event(0) may be read only after the wait has succeeded.
    ASSERT_TRUE(products.waitForCount(1));
    ASSERT_TRUE(weather.waitForCount(1));

    // The frame kind decides the class of the event: kind 1 gives a ProtocolMessage, kind 3 a
    // WeatherEvent. The pointer form of the cast turns a wrong class into a failed assertion
    // before anything is dereferenced.
    auto* message = dynamic_cast<const ProtocolMessages::ProtocolMessage*>(&products.event(0));
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->getType(), "availprods");
    EXPECT_EQ(message->getConnectionId(), id);
    EXPECT_EQ(message->getDocument().getDocument().get("x").asString(), "1");
    EXPECT_NE(dynamic_cast<const WeatherEvents::WeatherEvent*>(&weather.event(0)), nullptr);
}

TEST_F(AppServer, ForgedTypesAndBadMessagesAreDropped) {
    const char* forged[] = {"WebResponseEvent", "NEW_REQUEST.devconfig", "INTR_ConnectionLost",
                            "INTR_NoConnection", "MapStatus"};
    // The trap starts with the empty type only because record() wants a list; the loop below binds
    // it to the forged names.
    RecordingListener& trap = record({""});
    for (const char* type : forged) manager.addEventListener(type, &trap);
    RecordingListener& sentinel = record({"param"});
    auto client = greeted();

    for (const char* type : forged)
        ASSERT_TRUE(client->sendFrame(KIND_JSON, std::string("{\"mid\":\"") + type + "\"}"));
    ASSERT_TRUE(client->sendFrame(KIND_WEATHER, "{\"mid\":\"INTR_NoConnection\"}"));
    ASSERT_TRUE(client->sendFrame(2, "{\"mid\":\"param\"}"));
    ASSERT_TRUE(client->sendFrame(KIND_JSON, "not json"));
    ASSERT_TRUE(client->sendFrame(KIND_JSON, "[1,2]"));
    // The one valid message goes last. Once its event is there, everything sent before it has been
    // handled, so the trap's count of zero is final and not just early.
    ASSERT_TRUE(client->sendFrame(KIND_JSON, "{\"mid\":\"param\"}"));

    ASSERT_TRUE(sentinel.waitForCount(1));  // messages of one connection arrive in order
    EXPECT_EQ(sentinel.count(), 1u);        // the kind-2 copy made no event
    EXPECT_EQ(trap.count(), 0u);
    EXPECT_EQ(communicator.getConnectionIds().size(), 1u);  // still connected
}

TEST_F(AppServer, TwoDisconnectsGiveTwoLossesAndOneNoConnections) {
    RecordingListener& lost = record({"INTR_ConnectionLost", "INTR_NoConnection"});
    auto first = greeted();
    auto second = greeted();
    std::set<long> ids = communicator.getConnectionIds();
    ASSERT_EQ(ids.size(), 2u);

    // The second client stays connected until the first loss is recorded. The first close
    // therefore gives one event, and the second gives two, a loss and then INTR_NoConnection,
    // which makes three.
    first->close();
    ASSERT_TRUE(lost.waitForCount(1));
    second->close();
    ASSERT_TRUE(lost.waitForCount(3));
    EXPECT_EQ(lost.types(), (std::vector<std::string>{"INTR_ConnectionLost", "INTR_ConnectionLost",
                                                      "INTR_NoConnection"}));
    // Compared as sets, because the communicator's ids do not tell which client has which. Only
    // events 0 and 1 carry an id here; event 2 is the INTR_NoConnection.
    std::set<long> reported;
    for (size_t i = 0; i < 2; ++i)
        reported.insert(dynamic_cast<const ProtocolMessages::ConnectionLost&>(lost.event(i))
                            .getConnectionId());
    EXPECT_EQ(reported, ids);
    EXPECT_TRUE(communicator.getConnectionIds().empty());
}

TEST_F(AppServer, LockedServerRefusesNewClientsSilently) {
    RecordingListener& lost = record({"INTR_ConnectionLost"});
    auto present = greeted();
    communicator.lockNewConnections();
    {
        LogCapture log(5);
        Client refused(port);
        EXPECT_EQ(refused.readToEnd(), "");  // closed without a byte
        // The log line is written on the server's side at its own time, so it is polled. Waiting
        // for it puts the checks below after the refusal was handled.
        ASSERT_TRUE(waitFor([&] { return log.contains(" no connection id found"); }));
    }
    EXPECT_EQ(communicator.getConnectionIds().size(), 1u);
    EXPECT_EQ(lost.count(), 0u);

    // Broadcasts still reach the clients already there.
    EXPECT_TRUE(untilMarker(communicator, *present).empty());
    communicator.unlockNewConnections();
    Client later(port);
    int32_t kind;
    std::string text;
    ASSERT_TRUE(later.readFrame(kind, text));
    EXPECT_EQ(text, INVITE);
}

TEST_F(AppServer, SendToLostConnectionIsDropped) {
    auto client = greeted();
    long id = *communicator.getConnectionIds().begin();
    client->close();
    // The client's close reaches the server later. Without this wait the id could still be known
    // and send() would take the ordinary path.
    ASSERT_TRUE(waitFor([&] { return communicator.getConnectionIds().empty(); }));
    LogCapture log(5);
    communicator.send(id, MessageBuilders::ParameterNotifyUrl());
    // Checked without waiting, so send() has to log the discarded message before it returns.
    EXPECT_TRUE(log.contains("Try to send message on lost connection. The message is discarded"));
}

TEST_F(AppServer, AClientThatDoesNotReadDelaysNoOtherClient) {
    RecordingListener& lost = record({"INTR_ConnectionLost"});
    auto stalled = greeted();  // reads nothing from now on
    // Taken while this is the only client; with two ids in the set it could not be told apart.
    const long stalledId = *communicator.getConnectionIds().begin();
    // Far more than the socket buffers hold.
    const Tessan::Message big(KIND_JSON, std::string(1024 * 1024, 'x'));
    // 32 messages of 1 MiB make 32 MiB for a client that reads nothing.
    for (int i = 0; i < 32; ++i) communicator.send(stalledId, big);

    // A new client is greeted, and answers and broadcasts reach it, while the stalled
    // client is still connected: nobody waited for its send time-out.
    auto other = greeted();
    std::set<long> ids = communicator.getConnectionIds();
    ids.erase(stalledId);
    ASSERT_EQ(ids.size(), 1u);
    communicator.send(*ids.begin(), MessageBuilders::ParameterNotifyUrl());
    int32_t kind = 0;
    std::string text;
    ASSERT_TRUE(other->readFrame(kind, text));
    EXPECT_NE(text.find("\"name\":\"url\""), std::string::npos) << text;
    // An empty result also shows that none of the big messages went to the wrong client.
    EXPECT_TRUE(untilMarker(communicator, *other).empty());
    // If the stalled client had been dropped, the other's quick answers would prove nothing.
    EXPECT_EQ(communicator.getConnectionIds().count(stalledId), 1u);
    EXPECT_EQ(lost.count(), 0u);
}

TEST_F(AppServer, ReceivedSecretsAreMaskedInTheLog) {
    RecordingListener& devices = record({"add_dev"});
    auto client = greeted();
    LogCapture log(1);
    ASSERT_TRUE(client->sendFrame(
        KIND_JSON, "{\"mid\":\"add_dev\",\"username\":\"u@x.org\",\"password\":\"S3CRET\"}"));
    ASSERT_TRUE(devices.waitForCount(1));
    // The masked line must be present, so the search below cannot pass merely because nothing was
    // logged.
    EXPECT_TRUE(log.contains("RECV MSG Proto:{\"mid\":\"add_dev\",\"username\":\"***\","
                             "\"password\":\"***\"}"));
    for (const std::string& line : log.lines()) {
        EXPECT_EQ(line.find("S3CRET"), std::string::npos) << line;
        EXPECT_EQ(line.find("u@x.org"), std::string::npos) << line;
    }
}

// The error handler's rules, step after step, with what each step broadcasts.
TEST_F(AppServer, ErrorHandlerAnnouncesEveryGlobalChange) {
    // Only these two codes get a text. The others in the table have none, so their notices carry
    // the code itself.
    Configuration& configuration = ApplicationContext::getInstance().getConfiguration();
    configuration.setValue("Strings", "auth_error", "Authentication error.");
    configuration.setValue("Strings", "success", "No error");
    auto client = greeted();
    ErrorHandler errors;
    // The text fills both fields: for auth_error, "code" holds "Authentication error." and not the
    // error's code.
    auto notice = [](const std::string& text) {
        return "{\"mid\":\"infomessage\",\"notifycode\":\"error\",\"code\":\"" + text +
               "\",\"message\":\"" + text + "\"}\n";
    };
    struct Step {
        const char* product;
        const char* code;
        std::vector<std::string> broadcast;
        const char* globalAfter;  // "" when getGlobalError answers false
    };
    // One ErrorHandler goes through all rows, so each row starts from the state the previous one
    // left. For example, comm_error from row three is cleared silently by product A's success in
    // row four, while bad_status from row eight survives product B's success in row nine.
    const Step steps[] = {
        {"", "success", {}, ""},                                            // nothing held, nothing said
        {"", "auth_error", {notice("Authentication error.")}, "auth_error"},  // the first error is told
        {"", "comm_error", {notice("comm_error")}, "comm_error"},             // no text: the code itself
        {"A", "success", {}, ""},                                   // a product success clears comm_error
        {"A", "comm_error", {}, ""},                                // product errors stay with the product
        {"", "unknown_deviceid", {notice("unknown_deviceid")}, "unknown_deviceid"},
        {"", "success", {notice("No error")}, ""},                  // the return to success is told
        {"", "bad_status", {}, "bad_status"},                       // stored, never announced
        {"B", "success", {}, "bad_status"},                         // only three codes are cleared
    };
    for (const Step& step : steps) {
        errors.updateError(step.product, Drovane::Error(step.code, "d"));
        // Reading up to a marker after every update ties each broadcast to the step that caused
        // it.
        EXPECT_EQ(untilMarker(communicator, *client), step.broadcast)
            << step.product << "/" << step.code;
        Drovane::Error global;
        EXPECT_EQ(errors.getGlobalError(global), *step.globalAfter != '\0') << step.code;
        EXPECT_EQ(global.getCode(), *step.globalAfter ? step.globalAfter : "success");
    }
}

TEST(ErrorHandlerProducts, ProductErrorsAreKeptPerProduct) {
    ErrorHandler errors;
    errors.updateError("A", Drovane::Error("comm_error", "down"));
    errors.updateError("B", Drovane::Error("bad_status", "wrong"));
    errors.updateError("C", Drovane::Error("md5_failure", "x"));
    errors.updateError("C", Drovane::Error());
    // An empty code means that no product error is held: B's bad_status is not kept, C's error was
    // cleared by the default Error, which counts as success, and D was never reported.
    const std::pair<const char*, const char*> cases[] = {
        {"A", "comm_error"}, {"B", ""}, {"C", ""}, {"D", ""}, {"", ""}};
    for (const auto& c : cases) {
        // Starting from "unset" proves that getProductError writes "success" into its argument
        // even when it answers false.
        Drovane::Error error("unset", "unset");
        EXPECT_EQ(errors.getProductError(c.first, error), *c.second != '\0') << c.first;
        EXPECT_EQ(error.getCode(), *c.second ? c.second : "success") << c.first;
    }
    Drovane::Error global;
    EXPECT_FALSE(errors.getGlobalError(global));
}

}  // namespace
