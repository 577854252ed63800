// The local servers as Root runs them: a browser command and a client message reach the
// application's event manager, and the answers go back, over real sockets.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "RunningRoot.h"
#include "ServerTestSupport.h"
#include "app/Root.h"
#include "core/ApplicationContext.h"
#include "servers/ProtocolMessage.h"
#include "servers/ServerCommunicator.h"
#include "servers/WebResponseEvent.h"
#include "servers/WebServerEventHandler.h"

using namespace ServerTest;

namespace {

TEST(RunningRoot, BrowserCommandsAndClientMessagesReachTheProgram) {
    TempDir data;
    setenv("PROGRAMDATA", data.path().c_str(), 1);
    const StoredPorts stored = storeFreePorts(data.path());
    std::unique_ptr<Root> root(new Root());
    std::thread running([&] {
        try {
            root->start();
        } catch (const std::exception& e) {
            ADD_FAILURE() << "start failed: " << e.what();
        }
    });
    // On every path out of the test, also a failed assertion: the program is stopped and
    // its thread joined before the Root goes.
    struct StopAndJoin {
        std::unique_ptr<Root>& root;
        std::thread& running;
        ~StopAndJoin() {
            if (!running.joinable()) return;
            root->stop();
            running.join();
        }
    } stopAndJoin{root, running};
    PersistentConfiguration& persistent =
        ApplicationContext::getInstance().getConfiguration().getPersistentConfiguration();
    unsigned short webPort = 0, appPort = 0;
    std::unique_ptr<Client> client;
    // Starting the web workers took more than 20 s under ThreadSanitizer on a loaded
    // machine: the bound only ends a program that never starts.
    ASSERT_TRUE(waitFor([&] {
        appPort = static_cast<unsigned short>(persistent.getAppPort());
        if (appPort == 0) return false;
        client = std::make_unique<Client>(appPort, 120000);
        return client->connected();
    }, 120000));
    webPort = static_cast<unsigned short>(persistent.getWebPort());
    EXPECT_EQ(webPort, stored.web);
    EXPECT_EQ(appPort, stored.app);

    // A client is greeted, and the settings notice names the real web port.
    int32_t kind;
    std::string text;
    ASSERT_TRUE(client->readFrame(kind, text));
    EXPECT_EQ(text, "{\"mid\":\"INVITE\",\"version\":\"2.27.0.26\"}\n");
    ASSERT_TRUE(client->readFrame(kind, text));
    EXPECT_NE(text.find("\"url\":\"http://127.0.0.1:" + std::to_string(webPort) +
                        "/Index.html?status=mapstatus\""),
              std::string::npos);
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(client->readFrame(kind, text));

    // A listener on the program's event manager answers a command at once.
    Kavel::EventManager& manager = *root->getEventManager();
    RecordingListener ping("ping", [&](Kavel::Event& e) {
        manager.pushEvent(new WebResponseEvent("{\"pong\":\"1\"}\n", e.getID()));
    });
    RecordingListener products("products");
    manager.addEventListener("NEW_REQUEST.ping", &ping);
    manager.addEventListener("availprods", &products);

    EXPECT_EQ(get(webPort, "/dvcmd/ping?callback=cb", ownPage(webPort)),
              std::string(WebServerEventHandler::JSONP_HEADER) + "cb([{\"pong\":\"1\"},])");
    EXPECT_EQ(get(webPort, "/dvcmd/nosuchcommand", ownPage(webPort)).substr(0, 12),
              "HTTP/1.1 404");
    std::string foreign = "Host: 127.0.0.1:" + std::to_string(webPort) +
                          "\r\nOrigin: http://evil.example\r\n";
    EXPECT_EQ(get(webPort, "/dvcmd/ping", foreign).substr(0, 12), "HTTP/1.1 403");
    EXPECT_EQ(ping.count(), 1u);

    ASSERT_TRUE(client->sendFrame(1, "{\"mid\":\"availprods\"}"));
    ASSERT_TRUE(products.waitForCount(1));
    auto& message = dynamic_cast<const ProtocolMessages::ProtocolMessage&>(products.event(0));
    EXPECT_EQ(message.getConnectionId(),
              *ApplicationContext::getInstance().getCommunicator()->getConnectionIds().begin());

    manager.removeEventListener(&ping);
    manager.removeEventListener(&products);
    root->stop();
    running.join();
    root.reset();
    ApplicationContext::getInstance().getDrovaneRoot().shutdown();
    // Returns at end of stream only: the program closed the connection. What came before it
    // (the product list answering "availprods") is another test's business.
    bool timedOut = false;
    client->readToEnd(&timedOut);
    EXPECT_FALSE(timedOut);
}

}  // namespace
