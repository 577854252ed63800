// The web front against the real web server on a loopback port: naming, answers, the
// request gate, unknown commands, failures, the settings page and wake-all.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "Kavel/EventManager.h"
#include "Ruvel/WebServer/WebServer.h"
#include "ServerTestSupport.h"
#include "servers/WebResponseEvent.h"
#include "servers/WebServerEvent.h"
#include "servers/WebServerEventHandler.h"

using namespace ServerTest;

namespace {

const char INDEX_PAGE[] = "<html>index</html>";
const char SETTINGS_PAGE[] = "<html>settings</html>";
const char DVCMD_PAGE[] = "a page named dvcmd";

// One web server and one handler for the whole run (the web server is a singleton).
class WebFrontEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        root = new TempDir();
        root->write("Index.html", INDEX_PAGE);
        root->write("settings.html", SETTINGS_PAGE);
        root->write("dvcmd", DVCMD_PAGE);
        tracePath = root->path() + "/trace.txt";
        setenv("DROVANE_DEV_TRACE", tracePath.c_str(), 1);
        Ruvel::WebServer::WebServer& server = Ruvel::WebServer::WebServer::instance();
        server.setOption("listening_ports", "0");
        server.setOption("document_root", root->path());
        handler = new WebServerEventHandler(&server);
        server.start();
        // Starting every worker thread takes many seconds under ThreadSanitizer on a busy machine.
        ASSERT_TRUE(server.waitListening(120000));
        port = server.getListeningPort();
    }
    void TearDown() override {
        Ruvel::WebServer::WebServer::instance().stop();
        delete handler;
        for (WebServerEventHandler* retired : retiredHandlers) delete retired;
        delete root;
    }

    static TempDir* root;
    static std::string tracePath;
    static WebServerEventHandler* handler;
    // Handlers a test used alone; deleted once the server's workers are done with them.
    static std::vector<WebServerEventHandler*> retiredHandlers;
    static unsigned short port;
};
std::vector<WebServerEventHandler*> WebFrontEnvironment::retiredHandlers;
TempDir* WebFrontEnvironment::root = nullptr;
std::string WebFrontEnvironment::tracePath;
WebServerEventHandler* WebFrontEnvironment::handler = nullptr;
unsigned short WebFrontEnvironment::port = 0;

const auto* const environment = ::testing::AddGlobalTestEnvironment(new WebFrontEnvironment);

std::string plain(const std::string& text) { return WebServerEventHandler::PLAIN_HEADER + text; }
std::string jsonp(const std::string& callback, const std::string& text) {
    return WebServerEventHandler::JSONP_HEADER + callback + "([" + text + ",])";
}
std::string statusLine(const std::string& response) {
    return response.substr(0, response.find("\r\n"));
}

// A fresh event manager per test, with the shared handler bound to the answers.
class WebFront : public ::testing::Test {
protected:
    WebFront() {
        handler().setEventManager(&manager);
        manager.addEventListener(WebResponseEvent::TYPE, &handler());
    }
    ~WebFront() override { manager.removeEventListener(&handler()); }

    static WebServerEventHandler& handler() { return *WebFrontEnvironment::handler; }
    static unsigned short port() { return WebFrontEnvironment::port; }

    // A listener bound to type that answers text at once, in the pushing thread.
    std::unique_ptr<RecordingListener> answering(const std::string& type, const std::string& text) {
        auto listener = std::make_unique<RecordingListener>("test", [this, text](Kavel::Event& e) {
            manager.pushEvent(new WebResponseEvent(text, e.getID()));
        });
        manager.addEventListener(type, listener.get());
        return listener;
    }
    std::string command(const std::string& target) { return get(port(), target, ownPage(port())); }

    Kavel::EventManager manager{false};
};

TEST_F(WebFront, CommandBecomesEventAndItsAnswerIsWrittenPlain) {
    auto listener = answering("NEW_REQUEST.program", "{}\n");
    EXPECT_EQ(command("/dvcmd/program?x=1"), plain("{}"));
    ASSERT_EQ(listener->types(), std::vector<std::string>{"NEW_REQUEST.program"});
    auto* event = dynamic_cast<const WebServerEvent*>(&listener->event(0));
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->getRequestInfo().getParam("x", 16), "1");
    EXPECT_EQ(handler().getWaitingCount(), 0u);
}

TEST_F(WebFront, CommandIsTheTextAfterDvcmdAndOneSeparator) {
    const std::pair<const char*, const char*> cases[] = {
        {"/a/dvcmd/cardinfo/x", "NEW_REQUEST.cardinfo/x"},
        {"/dvcmd_kordooperationprogress?operationCode=t2", "NEW_REQUEST.kordooperationprogress"},
        {"/x/y/dvcmd/labels?lang=it", "NEW_REQUEST.labels"},
    };
    for (const auto& c : cases) {
        auto listener = answering(c.second, "{\"ok\":\"1\"}\n");
        EXPECT_EQ(command(c.first), plain("{\"ok\":\"1\"}")) << c.first;
        EXPECT_EQ(listener->types(), std::vector<std::string>{c.second}) << c.first;
        manager.removeEventListener(listener.get());
    }
}

TEST_F(WebFront, PathEndingAtDvcmdIsServedAsAPage) {
    auto listener = answering("NEW_REQUEST.", "{}\n");
    std::string response = command("/dvcmd");
    EXPECT_EQ(statusLine(response), "HTTP/1.1 200 OK");
    EXPECT_NE(response.find(DVCMD_PAGE), std::string::npos);
    EXPECT_EQ(listener->count(), 0u);
}

TEST_F(WebFront, JsonpOnlyForCallbacksThatAreSafeToEcho) {
    auto listener = answering("NEW_REQUEST.progress", "{}\n");
    const std::pair<const char*, const char*> cases[] = {
        {"cb", "cb"},     {"jQuery1102_99", "jQuery1102_99"}, {"%24x.y_1", "$x.y_1"},
        {"a%28b", ""},    {"a%3Bb", ""},                      {"1cb", ""},
        {".cb", ""},      {"", ""},                           {"a%3Calert", ""},
    };
    for (const auto& c : cases) {
        std::string expected = *c.second ? jsonp(c.second, "{}") : plain("{}");
        EXPECT_EQ(command(std::string("/dvcmd/progress?callback=") + c.first), expected)
            << c.first;
    }
}

TEST_F(WebFront, AnswerPostedLaterFromAnotherThreadIsWritten) {
    std::vector<std::thread> posters;
    std::mutex postersMutex;
    RecordingListener listener("later", [&](Kavel::Event& e) {
        Kavel::EventIdentifier id = e.getID();
        std::lock_guard<std::mutex> lock(postersMutex);
        posters.emplace_back([this, id] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            manager.pushEvent(new WebResponseEvent("{\"late\":\"yes\"}\n", id));
        });
    });
    manager.addEventListener("NEW_REQUEST.later", &listener);
    EXPECT_EQ(command("/dvcmd/later?callback=cb"), jsonp("cb", "{\"late\":\"yes\"}"));
    for (auto& t : posters) t.join();
}

// An answer posted as a maker is made by the waiting request's own thread as it writes it,
// not by the thread that posted it; one for a request that is not waiting is made at once.
TEST_F(WebFront, DeferredAnswerIsMadeByTheRequestThatWritesIt) {
    std::mutex mutex;
    std::vector<std::thread::id> makers;
    std::thread::id posterThread;
    auto maker = [&mutex, &makers](const std::string& text) {
        return [&mutex, &makers, text] {
            std::lock_guard<std::mutex> lock(mutex);
            makers.push_back(std::this_thread::get_id());
            return WebAnswer::Made{text, true};
        };
    };
    std::thread poster;
    RecordingListener listener("deferred", [&](Kavel::Event& e) {
        Kavel::EventIdentifier id = e.getID();
        poster = std::thread([&, id] {
            {
                std::lock_guard<std::mutex> lock(mutex);
                posterThread = std::this_thread::get_id();
            }
            manager.pushEvent(new WebResponseEvent(maker("{\"made\":\"here\"}\n"), id));
        });
    });
    manager.addEventListener("NEW_REQUEST.deferred", &listener);
    LogCapture log(3);
    EXPECT_EQ(command("/dvcmd/deferred?callback=cb"), jsonp("cb", "{\"made\":\"here\"}"));
    poster.join();
    EXPECT_TRUE(log.contains(std::string("AJAX REPLY to Web Browser: ") +
                             WebServerEventHandler::JSONP_HEADER + "cb([{\"made\":\"here\"},])"));
    {
        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_EQ(1u, makers.size());
        EXPECT_NE(posterThread, makers[0]);
        EXPECT_NE(std::this_thread::get_id(), makers[0]);
        makers.clear();
    }

    manager.pushEvent(new WebResponseEvent(maker("{}\n"), Kavel::EventIdentifier()));
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(1u, makers.size());
    EXPECT_EQ(std::this_thread::get_id(), makers[0]);
    EXPECT_TRUE(log.contains(">>>>>>WARNING: Connection not found!!!!"));
    EXPECT_EQ(handler().getWaitingCount(), 0u);
}

TEST_F(WebFront, RequestsFromOtherSitesAreRefusedWithoutAnEvent) {
    auto listener = answering("NEW_REQUEST.erasecard", "{}\n");
    const std::string self = "127.0.0.1:" + std::to_string(port());
    const std::string other = "127.0.0.1:" + std::to_string(port() + 1);
    const std::pair<const char*, std::string> cases[] = {
        {"cross-site Origin", "Host: " + self + "\r\nOrigin: http://evil.example\r\n"},
        {"cross-site Origin beside own Referer",
         "Host: " + self + "\r\nOrigin: http://evil.example\r\nReferer: http://" + self + "/\r\n"},
        {"no Origin and no Referer", "Host: " + self + "\r\n"},
        {"Referer of another site", "Host: " + self + "\r\nReferer: http://evil.example/x\r\n"},
        {"Referer of another port", "Host: " + self + "\r\nReferer: http://" + other + "/\r\n"},
        {"Origin null", "Host: " + self + "\r\nOrigin: null\r\n"},
        {"foreign Host", "Host: evil.example:" + std::to_string(port()) + "\r\nReferer: http://" +
                             self + "/\r\n"},
    };
    for (const auto& c : cases) {
        std::string response = get(port(), "/dvcmd/erasecard", c.second);
        EXPECT_EQ(statusLine(response).substr(0, 12), "HTTP/1.1 403") << c.first;
    }
    EXPECT_EQ(listener->count(), 0u);

    // The web front's own origin, by either name, passes.
    const std::string local = "localhost:" + std::to_string(port());
    EXPECT_EQ(get(port(), "/dvcmd/erasecard", "Host: " + local + "\r\nOrigin: http://" + local + "\r\n"),
              plain("{}"));
    EXPECT_EQ(listener->count(), 1u);
}

TEST_F(WebFront, CommandWithoutListenerGets404AtOnce) {
    bool timedOut = false;
    std::string response = get(port(), "/dvcmd/nosuchcommand", ownPage(port()), &timedOut);
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(statusLine(response), "HTTP/1.1 404 Not Found");
    EXPECT_EQ(handler().getWaitingCount(), 0u);
}

TEST_F(WebFront, SettingsPageIsServedUnlessItsListenerAnswered) {
    RecordingListener listener("settings", [this](Kavel::Event& e) {
        auto& request = static_cast<WebServerEvent&>(e);
        std::string text = request.getRequestInfo().getParam("dvcmd", 32) == "applysettings"
                               ? "{\"response\":\"success\"}\n"
                               : "";
        manager.pushEvent(new WebResponseEvent(text, e.getID()));
    });
    manager.addEventListener("NEW_REQUEST.settings.html", &listener);

    std::string page = command("/settings.html?dvcmd=readsettings");
    EXPECT_EQ(statusLine(page), "HTTP/1.1 200 OK");
    EXPECT_NE(page.find(SETTINGS_PAGE), std::string::npos);

    // One request, one response: the answer alone, no page after it.
    EXPECT_EQ(command("/settings.html?dvcmd=applysettings"), plain("{\"response\":\"success\"}"));
    EXPECT_EQ(listener.count(), 2u);

    // Another site may open the page, but not pass it parameters.
    std::string self = "Host: 127.0.0.1:" + std::to_string(port()) + "\r\n";
    EXPECT_NE(get(port(), "/settings.html", self).find(SETTINGS_PAGE), std::string::npos);
    EXPECT_EQ(statusLine(get(port(), "/settings.html?dvcmd=applysettings",
                             self + "Origin: http://evil.example\r\n"))
                  .substr(0, 12),
              "HTTP/1.1 403");
    std::string form = "dvcmd=applysettings&username=u&password=p";
    EXPECT_EQ(statusLine(httpRequest(port(), "POST /settings.html HTTP/1.1\r\n" + self +
                                                 "Origin: http://evil.example\r\nContent-Type: "
                                                 "application/x-www-form-urlencoded\r\n"
                                                 "Content-Length: " +
                                                 std::to_string(form.size()) + "\r\n\r\n" + form))
                  .substr(0, 12),
              "HTTP/1.1 403");
    EXPECT_EQ(listener.count(), 3u);

    // Other pages pass no event.
    EXPECT_NE(command("/Index.html").find(INDEX_PAGE), std::string::npos);
    EXPECT_EQ(listener.count(), 3u);
}

TEST_F(WebFront, ThrowingListenerStillAnswersAndLeavesNoWaitBehind) {
    RecordingListener listener("thrower", [](Kavel::Event&) { throw std::runtime_error("boom"); });
    manager.addEventListener("NEW_REQUEST.throws", &listener);
    for (int i = 0; i < 3; ++i) {
        std::string response = command("/dvcmd/throws");
        EXPECT_EQ(response,
                  plain("{\"result\":{\"status\":\"internal_error\",\"description\":\"The command "
                        "failed.\"}}"));
    }
    EXPECT_EQ(handler().getWaitingCount(), 0u);
}

TEST_F(WebFront, SecondAnswerReplacesTheFirstAndALateOneIsDropped) {
    Kavel::EventIdentifier answered(0);
    RecordingListener listener("twice", [&](Kavel::Event& e) {
        answered = e.getID();
        manager.pushEvent(new WebResponseEvent("{\"a\":\"1\"}\n", e.getID()));
        manager.pushEvent(new WebResponseEvent("{\"a\":\"2\"}\n", e.getID()));
    });
    manager.addEventListener("NEW_REQUEST.twice", &listener);
    EXPECT_EQ(command("/dvcmd/twice"), plain("{\"a\":\"2\"}"));

    LogCapture log(5);
    manager.pushEvent(new WebResponseEvent("{\"a\":\"3\"}\n", answered));
    EXPECT_TRUE(log.contains(">>>>>>WARNING: Connection not found!!!!"));
    EXPECT_EQ(handler().getWaitingCount(), 0u);
}

TEST_F(WebFront, ParallelRequestsEachGetTheirOwnAnswer) {
    std::atomic<int> delay{0};
    std::vector<std::thread> posters;
    std::mutex postersMutex;
    RecordingListener listener("echo", [&](Kavel::Event& e) {
        std::string n = static_cast<WebServerEvent&>(e).getRequestInfo().getParam("n", 16);
        Kavel::EventIdentifier id = e.getID();
        int wait = delay++ % 7;
        std::lock_guard<std::mutex> lock(postersMutex);
        posters.emplace_back([this, id, n, wait] {
            std::this_thread::sleep_for(std::chrono::milliseconds(wait));
            manager.pushEvent(new WebResponseEvent("{\"n\":\"" + n + "\"}\n", id));
            // A second answer for the same request; its wake-up must never reach another.
            manager.pushEvent(new WebResponseEvent("{\"n\":\"stray\"}\n", id));
        });
    });
    manager.addEventListener("NEW_REQUEST.echo", &listener);

    const int clients = 16, rounds = 4;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            for (int r = 0; r < rounds; ++r) {
                std::string n = std::to_string(c * 100 + r);
                std::string body = command("/dvcmd/echo?n=" + n);
                // Its own answer, or its own second one when that came before the reply:
                // never another request's, never none.
                if (body != plain("{\"n\":\"" + n + "\"}") && body != plain("{\"n\":\"stray\"}"))
                    ++wrong;
            }
        });
    }
    for (auto& t : threads) t.join();
    {
        std::lock_guard<std::mutex> lock(postersMutex);
        for (auto& t : posters) t.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(handler().getWaitingCount(), 0u);
}

TEST_F(WebFront, LargeAnswerArrivesWholeAndOnlyItsHeadIsLogged) {
    // A read-files answer can carry tens of megabytes of Base64.
    const std::string content(8u << 20, 'Q');
    auto listener = answering("NEW_REQUEST.readfilesfromcard",
                              "{\"token\":\"T0KEN\",\"files\":[{\"content\":\"" + content +
                                  "\"}]}\n");
    LogCapture log(1);
    const std::string response = command("/dvcmd/readfilesfromcard?callback=cb");
    const std::string body = response.substr(response.find("\r\n\r\n") + 4);
    EXPECT_EQ(body, "cb([{\"token\":\"T0KEN\",\"files\":[{\"content\":\"" + content + "\"}]},])");
    EXPECT_TRUE(log.contains("AJAX REPLY to Web Browser: "));
    EXPECT_TRUE(log.contains(" bytes)"));
    for (const std::string& line : log.lines()) {
        EXPECT_LT(line.size(), 4096u) << line.substr(0, 200);
        EXPECT_EQ(line.find("T0KEN"), std::string::npos) << line.substr(0, 200);
    }
}

TEST_F(WebFront, SlowClientsAreDroppedAndHoldUpNoCommand) {
    RecordingListener slow("slow");
    manager.addEventListener("NEW_REQUEST.slow", &slow);
    auto quick = answering("NEW_REQUEST.quick", "{}\n");
    const std::string post = "POST /dvcmd/slow HTTP/1.1\r\n" + ownPage(port()) + "Content-Length: 100\r\n\r\n";
    // A chunk large enough that the body's own deadline lies beyond a read's time-out.
    const std::string chunked = "POST /dvcmd/slow HTTP/1.1\r\n" + ownPage(port()) +
                                "Transfer-Encoding: chunked\r\n\r\n40000\r\n" +
                                std::string(0x40000, 'x') + "\r\n";
    // Half a request line and headers (dropped by the server itself with 400), whole
    // headers and half the body, or chunks without their end (408). A chunked body is
    // large: beyond the large bodies arriving at once it is turned away (503) instead.
    const char* const late = "HTTP/1.1 408 Request Timeout";
    const char* const busy = "HTTP/1.1 503 Service Unavailable";
    const struct {
        std::string sent;
        const char* status;
        const char* orStatus;
    } halves[] = {{post.substr(0, 30), "HTTP/1.0 400 Bad Request", nullptr},
                  {post + std::string(50, 'x'), late, nullptr},
                  {chunked, late, busy}};
    // Fewer than make the server busy, with the command's own connection and a few to
    // spare: the command behind them finds a worker, and no head is cut for being slow (on
    // two starved cores under the sanitizers the command's own head took longer than a busy
    // server allows; that cut is the slow heads test's).
    const int slowClients = static_cast<int>(Ruvel::WebServer::WebServer::BUSY_WORKERS) - 4;
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < slowClients; ++i) {
        clients.push_back(std::make_unique<Client>(port(), 30000));
        ASSERT_TRUE(clients.back()->connected()) << i;
        ASSERT_TRUE(clients.back()->sendAll(halves[i % 3].sent)) << i;
    }

    // A command sent behind them is answered.
    EXPECT_EQ(command("/dvcmd/quick"), plain("{}"));

    // Each slow request is dropped without reaching a listener.
    for (size_t i = 0; i < clients.size(); ++i) {
        bool timedOut = true;
        const std::string answer = clients[i]->readToEnd(&timedOut);
        ASSERT_FALSE(timedOut);
        const auto& half = halves[i % 3];
        const std::string status = statusLine(answer);
        EXPECT_TRUE(status == half.status || (half.orStatus && status == half.orStatus))
            << i << ": " << status;
    }

    // Clients that trickle a large body, a byte well within each read's time-out, for ever:
    // those beyond the large bodies arriving at once are turned away at once (503).
    const std::string trickle = "POST /dvcmd/slow HTTP/1.1\r\n" + ownPage(port()) +
                                "Content-Length: 100000\r\n\r\n";
    std::vector<std::unique_ptr<Client>> tricklers;
    for (int i = 0; i < 250; ++i) {
        tricklers.push_back(std::make_unique<Client>(port(), 30000));
        ASSERT_TRUE(tricklers.back()->connected()) << i;
        ASSERT_TRUE(tricklers.back()->sendAll(trickle)) << i;
    }
    std::vector<std::atomic<bool>> answered(tricklers.size());
    std::atomic<bool> stop{false};
    JoiningThread feeder([&] {
        while (!stop) {
            for (size_t i = 0; i < tricklers.size() && !stop; ++i)
                if (!answered[i]) tricklers[i]->sendAll("x");
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    });
    struct StopFeeder {
        std::atomic<bool>& stop;
        JoiningThread& feeder;
        ~StopFeeder() {
            stop = true;
            feeder.join();
        }
    } stopFeeder{stop, feeder};

    EXPECT_EQ(command("/dvcmd/quick"), plain("{}"));
    // Each trickling body is dropped while its bytes still come.
    for (size_t i = 0; i < tricklers.size(); ++i) {
        bool timedOut = true;
        const std::string answer = tricklers[i]->readToEnd(&timedOut);
        answered[i] = true;
        ASSERT_FALSE(timedOut) << i;
        const std::string status = statusLine(answer);
        EXPECT_TRUE(status == late || status == busy) << i << ": " << status;
    }
    EXPECT_EQ(slow.count(), 0u);
}

TEST_F(WebFront, SecretsNeverReachTheLogOrTheTrace) {
    auto listener = answering("NEW_REQUEST.readsettings",
                              "{\"username\":\"bob@x.org\",\"password\":\"S3CRET\",\"url\":"
                              "\"http://store/a?token=T0KEN&x=1\"}\n");
    LogCapture log(1);
    std::string response =
        command("/dvcmd/readsettings?callback=cb&username=bob%40x.org&password=S3CRET");
    EXPECT_NE(response.find("S3CRET"), std::string::npos);  // the browser gets the answer as is
    EXPECT_TRUE(log.contains("AJAX REPLY to Web Browser: "));
    for (const std::string& line : log.lines()) {
        EXPECT_EQ(line.find("S3CRET"), std::string::npos) << line;
        EXPECT_EQ(line.find("T0KEN"), std::string::npos) << line;
        EXPECT_EQ(line.find("bob"), std::string::npos) << line;
    }
    std::ifstream trace(WebFrontEnvironment::tracePath);
    std::stringstream traced;
    traced << trace.rdbuf();
    EXPECT_NE(traced.str().find("GET /dvcmd/readsettings"), std::string::npos);
    EXPECT_EQ(traced.str().find("S3CRET"), std::string::npos);
    EXPECT_EQ(traced.str().find("bob"), std::string::npos);
}

TEST_F(WebFront, ReleaseWritesEveryWaitingAnswerAndRefusesLaterCommands) {
    // A handler of its own, so the shared one stays open for the other tests.
    Ruvel::WebServer::WebServer& server = Ruvel::WebServer::WebServer::instance();
    server.unregisterWebEventHandler(&handler());
    {
        auto* owned = new WebServerEventHandler(&server);
        WebFrontEnvironment::retiredHandlers.push_back(owned);
        WebServerEventHandler& closing = *owned;
        closing.setEventManager(&manager);
        manager.addEventListener(WebResponseEvent::TYPE, &closing);
        RecordingListener silent("silent");
        manager.addEventListener("NEW_REQUEST.silent", &silent);
        struct Unbind {
            Kavel::EventManager& manager;
            WebServerEventHandler& handler;
            RecordingListener& silent;
            ~Unbind() {
                manager.removeEventListener(&handler);
                manager.removeEventListener(&silent);
            }
        } unbind{manager, closing, silent};

        // One command's answer arrives just before the shutdown, the other's never does.
        std::string answered, unanswered;
        {
            JoiningThread a([&] { answered = command("/dvcmd/silent?n=1"); });
            JoiningThread b([&] { unanswered = command("/dvcmd/silent?n=2&callback=cb"); });
            // A request counts as waiting just before its event is pushed: both events must
            // have reached the listener too, or the answer below could miss the first.
            const bool bothWait = waitFor(
                [&] { return closing.getWaitingCount() == 2 && silent.count() == 2; });
            if (bothWait) {
                for (size_t i = 0; i < silent.count(); ++i) {
                    auto* event = dynamic_cast<const WebServerEvent*>(&silent.event(i));
                    if (event && event->getRequestInfo().getParam("n", 4) == "1")
                        manager.pushEvent(new WebResponseEvent("{\"late\":1}\n", event->getID()));
                }
            }
            // Returns once both have written their answers: nothing is left for the web
            // server to drop when it stops.
            closing.releaseWaitingRequests();
            EXPECT_EQ(closing.getWaitingCount(), 0u);
            EXPECT_TRUE(bothWait);
        }
        EXPECT_EQ(answered, plain("{\"late\":1}"));
        EXPECT_EQ(statusLine(unanswered), "HTTP/1.1 503 Service Unavailable");
        EXPECT_EQ(statusLine(command("/dvcmd/silent")), "HTTP/1.1 503 Service Unavailable");
        EXPECT_EQ(silent.count(), 2u);
        server.unregisterWebEventHandler(&closing);
    }
    server.registerWebEventHandler(&handler());
}

}  // namespace
