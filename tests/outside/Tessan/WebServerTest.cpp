/*
 * Runs the real web server on a loopback port and checks its answers to raw HTTP requests: files
 * from a temporary document root, refusals, size limits, memory charging and answers written by a
 * handler. One server, one root and one handler serve the whole fixture, and a test steers the
 * handler by installing a function that runs on the server's threads. The option tests at the end
 * configure the same singleton themselves and start it again, so they rely on the fixture having
 * stopped it.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "Gondal/Exception.h"
#include "Ruvel/WebServer/WebServer.h"
#include "Tessan/Budget.h"
#include "Tessan/ConnectionManager.h"
#include "Tessan/TCPAcceptor.h"
#include "TestSupport.h"

using Ruvel::WebServer::WebConnection;
using Ruvel::WebServer::WebRequestEvent;
using Ruvel::WebServer::WebServer;

namespace {

// A handler whose behaviour each test sets.
class TestHandler : public Ruvel::WebServer::WebEventHandler {
public:
    using Function = std::function<bool(WebRequestEvent&, WebConnection&)>;
    // Counts the requests that reach the handler, also those it declines. It is atomic because
    // server threads raise it while the test thread reads or resets it.
    std::atomic<int> calls{0};

    // The function stays installed until the next call, and many tests capture their locals by
    // reference, so a test has to see its requests through before it returns.
    void set(Function function) {
        std::lock_guard<std::mutex> lock(mutex_);
        onRequest_ = std::move(function);
    }
    bool onIncomingRequest(WebRequestEvent& event, WebConnection& connection) override {
        ++calls;
        // The function is copied under the lock and called outside it. Handlers can therefore run
        // side by side; if the lock were held, the first of the sixty waiting handlers would block
        // all the others.
        Function function;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            function = onRequest_;
        }
        // False leaves the request to the server, so with no function set it serves plain files.
        return function ? function(event, connection) : false;
    }

private:
    std::mutex mutex_;
    Function onRequest_;
};

class WebServerTest : public ::testing::Test {
protected:
    // gtest calls this once, before the first test and without a fixture object, which is why the
    // state below is static.
    static void SetUpTestSuite() {
        root_ = new TessanTest::TempDir();
        root_->write("Index.html", "hello");
        // Would create the marker if anything ran it as a script.
        marker_ = root_->path() + ".ran";
        root_->write("x.cgi", "#!/bin/sh\ntouch " + marker_ + "\necho Content-Type: text/plain\necho\necho ran\n");
        root_->write("x.shtml", "<!--#exec cmd=\"touch " + marker_ + "\" -->");
        ::chmod(root_->file("x.cgi").c_str(), 0755);
        std::filesystem::create_directory(root_->file("sub"));
        root_->write("sub/listed.txt", "in sub");
        // A file beside the document root that no request may reach.
        secret_ = root_->path() + "-secret.txt";
        // The temporary stream is destroyed at the end of the statement, so the text is on file
        // before the server starts.
        std::ofstream(secret_) << "TOP-SECRET";

        WebServer& server = WebServer::instance();
        // Port 0 lets the system pick a free port. The real number is known only once the server
        // listens, so it is read after the wait.
        server.setOption("listening_ports", "0");
        server.setOption("document_root", root_->path());
        // Registered before the start, so that no request can arrive ahead of the handler.
        server.registerWebEventHandler(&handler_);
        server.start();
        // Starting every worker thread takes many seconds under ThreadSanitizer on a busy machine.
        ASSERT_TRUE(server.waitListening(120000));
        port_ = server.getListeningPort();
        ASSERT_NE(port_, 0);
    }
    static void TearDownTestSuite() {
        // Requests use both the handler and the root, so the server is stopped before either is
        // taken away.
        WebServer::instance().stop();
        WebServer::instance().stop();  // a second stop does nothing
        WebServer::instance().unregisterWebEventHandler(&handler_);
        std::remove(secret_.c_str());
        delete root_;
    }
    // Drops the previous test's function, which may refer to locals that are gone, and starts the
    // count afresh.
    void SetUp() override {
        handler_.set(nullptr);
        handler_.calls = 0;
    }

    // Returns what follows the first blank line. An answer without one, such as a connection
    // closed unwritten, gives an empty string, just as an empty body does.
    static std::string body(const std::string& answer) {
        auto pos = answer.find("\r\n\r\n");
        return pos == std::string::npos ? std::string() : answer.substr(pos + 4);
    }

    static TessanTest::TempDir* root_;
    static std::string marker_;
    static std::string secret_;
    static unsigned short port_;
    // The server is handed this object's address, so it must outlive the registration.
    static TestHandler handler_;
};

TessanTest::TempDir* WebServerTest::root_ = nullptr;
std::string WebServerTest::marker_;
std::string WebServerTest::secret_;
unsigned short WebServerTest::port_ = 0;
TestHandler WebServerTest::handler_;

}  // namespace

TEST_F(WebServerTest, ServesFilesWhenTheHandlerDeclines) {
    std::string answer = TessanTest::httpGet(port_, "/Index.html");
    // rfind from position 0 can match only at the very start, so a result of 0 means that the
    // answer begins with this text. The other tests check the status line in the same way.
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    EXPECT_EQ(body(answer), "hello");
    // The handler is asked first even when the request ends as a plain file.
    EXPECT_EQ(handler_.calls, 1);
    // localhost with the port is this server too.
    answer = TessanTest::httpGet(port_, "/Index.html", "localhost:" + std::to_string(port_));
    EXPECT_EQ(body(answer), "hello");
}

TEST_F(WebServerTest, HandlerAnswerIsWrittenRawThenTheConnectionCloses) {
    // Returning true takes over the request, also for /silent, where nothing is written; the
    // server must then add no reply of its own.
    handler_.set([](WebRequestEvent& event, WebConnection& connection) {
        if (event.getRequestInfo().getUri() == "/raw") connection.outText("HTTP/1.1 200 OK\r\nA: b\r\n\r\nxyz");
        return true;
    });
    // Starts as true, so the check below passes only if httpRequest clears it.
    bool timedOut = true;
    // HTTP/1.1 keeps connections open by default and this request has no Connection header, so
    // reading to the end succeeds only if the server closes by itself.
    std::string answer = TessanTest::httpRequest(
        port_, "GET /raw HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n", &timedOut);
    EXPECT_EQ(answer, "HTTP/1.1 200 OK\r\nA: b\r\n\r\nxyz");
    EXPECT_FALSE(timedOut);  // closed even though the request asked for nothing

    // Handled without a byte: closed with nothing written.
    answer = TessanTest::httpRequest(
        port_, "GET /silent HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n", &timedOut);
    EXPECT_EQ(answer, "");
    EXPECT_FALSE(timedOut);
}

TEST_F(WebServerTest, NoListingNoScriptsNoWayOutOfTheRoot) {
    // The status is left open here; what counts is that neither file name shows up in the answer.
    for (const char* path : {"/", "/sub/", "/sub"}) {
        std::string answer = TessanTest::httpGet(port_, path);
        EXPECT_EQ(answer.rfind("HTTP/1.1 ", 0), 0u) << path;
        EXPECT_EQ(answer.find("listed.txt"), std::string::npos) << path << "\n" << answer;
        EXPECT_EQ(answer.find("Index.html"), std::string::npos) << path << "\n" << answer;
    }
    // The answers are ignored, because the check is on the side effect: running either file would
    // create the marker.
    TessanTest::httpGet(port_, "/x.cgi");
    TessanTest::httpGet(port_, "/x.shtml");
    EXPECT_FALSE(TessanTest::fileExists(marker_));

    // The secret lies beside the root, so one step up and its bare name lead to it. For a root
    // /tmp/r the file is /tmp/r-secret.txt.
    const std::string secretName = secret_.substr(secret_.rfind('/') + 1);
    // The paths encode the dots, the slash or both, and some first enter a real folder, so a check
    // of the undecoded text alone would not catch them all.
    for (const std::string& path :
         {"/../" + secretName, "/%2e%2e/" + secretName, "/sub/../../" + secretName,
          "/%2e%2e%2f" + secretName, "/..%2f" + secretName, "/sub/%2e%2e/%2e%2e/" + secretName,
          std::string("/%2e%2e/%2e%2e/%2e%2e/%2e%2e/etc/passwd")}) {
        std::string answer = TessanTest::httpGet(port_, path);
        EXPECT_EQ(answer.rfind("HTTP/1.1 4", 0), 0u) << path << "\n" << answer;
        EXPECT_EQ(answer.find("TOP-SECRET"), std::string::npos) << path;
        EXPECT_EQ(answer.find("root:"), std::string::npos) << path;
    }
}

// civetweb follows links; a link in the document root never serves a file from outside
// it, while a link that stays inside still works.
TEST_F(WebServerTest, LinksLeadingOutOfTheRootAreRefused) {
    TessanTest::TempDir outside;
    outside.write("index.html", "OUTSIDE-INDEX");
    outside.write("f.txt", "TOP-SECRET");
    const std::string root = root_->path();
    std::filesystem::create_symlink(secret_, root + "/out.txt");
    std::filesystem::create_directory_symlink(outside.path(), root + "/outdir");
    std::filesystem::create_directory(root + "/own");
    // The folder is a real one inside the root and only its index file leads out, so asking for
    // the folder must be refused as well as asking for the file.
    std::filesystem::create_symlink(outside.file("index.html"), root + "/own/index.html");
    // A relative target is resolved from the folder of the link, so this one stays at the root's
    // own Index.html.
    std::filesystem::create_symlink("Index.html", root + "/in.txt");
    // This leads from sub back to the root. A path such as /sub/up/out.txt thus passes an allowed
    // link before it meets one that leaves the root.
    std::filesystem::create_directory_symlink("..", root + "/sub/up");

    // %6F is the letter o, so the second path names out.txt again in encoded form.
    for (const char* path : {"/out.txt", "/%6Fut.txt", "/outdir/f.txt", "/outdir/", "/outdir",
                             "/own/", "/own/index.html", "/sub/up/out.txt", "/sub/up/outdir/f.txt"}) {
        const std::string answer = TessanTest::httpGet(port_, path);
        EXPECT_EQ(answer.rfind("HTTP/1.1 404", 0), 0u) << path << "\n" << answer;
        EXPECT_EQ(answer.find("TOP-SECRET"), std::string::npos) << path;
        EXPECT_EQ(answer.find("OUTSIDE-INDEX"), std::string::npos) << path;
    }
    for (const char* path : {"/in.txt", "/sub/up/Index.html"})
        EXPECT_EQ(body(TessanTest::httpGet(port_, path)), "hello") << path;

    // remove deletes a link and not its target. The index link goes before /own because only an
    // empty folder can be removed, and the root is shared, so leftovers would reach later tests.
    for (const char* link : {"/out.txt", "/outdir", "/own/index.html", "/own", "/in.txt", "/sub/up"})
        std::filesystem::remove(root + link);
}

TEST_F(WebServerTest, ForeignHostGets403WithoutReachingTheHandler) {
    const std::string port = std::to_string(port_);
    // The cases are a foreign name, a missing port, a wrong port, and the right address with more
    // text behind it; the last shows that a matching beginning is not enough.
    for (const std::string& host : {std::string("evil.example:") + port, std::string("127.0.0.1"),
                                    std::string("127.0.0.1:1"), std::string("localhost"),
                                    std::string("127.0.0.1:") + port + ".evil.example"}) {
        std::string answer = TessanTest::httpGet(port_, "/Index.html", host);
        EXPECT_EQ(answer.rfind("HTTP/1.1 403", 0), 0u) << host << "\n" << answer;
    }
    // No Host at all.
    std::string answer = TessanTest::httpRequest(port_, "GET /Index.html HTTP/1.0\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 403", 0), 0u) << answer;
    // Still zero after all six requests, so the host is checked before the handler is asked.
    EXPECT_EQ(handler_.calls, 0);
}

// A 16 MiB body takes the sanitizer builds many seconds on a busy machine.
constexpr int BIG_BODY_WAIT_MS = 180000;

TEST_F(WebServerTest, BodyAtTheCapReachesTheHandlerWhole) {
    // A read-files list of 100 000 entries is about 7 MB.
    std::atomic<size_t> seen{0};
    handler_.set([&](WebRequestEvent& event, WebConnection& connection) {
        // Stored before the answer is written, so the value is in place once the client has read
        // that answer.
        seen = event.getRequestInfo().getDecodedPayload().size();
        connection.outText("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        return true;
    });
    // A body of exactly the limit is still accepted; the next test sends one byte more.
    const std::string big(WebServer::MAX_BODY_SIZE, 'x');
    // Made whole before the connection: the server gives the head a few seconds only.
    const std::string request = "POST /dvcmd/readfiles HTTP/1.1\r\nHost: 127.0.0.1:" +
                                std::to_string(port_) + "\r\nContent-Length: " +
                                std::to_string(big.size()) + "\r\n\r\n" + big;
    TessanTest::Client client(port_, BIG_BODY_WAIT_MS);
    ASSERT_TRUE(client.connected());
    // Sending on a second thread lets the test read at the same time, so an early answer is seen
    // even while the body is still going out.
    std::thread sender([&] { client.sendAll(request); });
    std::string answer = client.readToEnd();
    sender.join();
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer.substr(0, 200);
    EXPECT_EQ(seen, big.size());
}

TEST_F(WebServerTest, BodyOverTheCapGets413WithoutReachingTheHandler) {
    const std::string big(WebServer::MAX_BODY_SIZE + 1, 'x');
    const std::string head = "POST /dvcmd/program HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                             "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(big.size()) +
                             "\r\n\r\n";
    TessanTest::Client client(port_, BIG_BODY_WAIT_MS);
    ASSERT_TRUE(client.connected());
    // The head alone already announces a length one byte over the limit.
    ASSERT_TRUE(client.sendAll(head));
    // The body goes on a thread of its own: the server may stop reading it at any time.
    std::thread sender([&] { client.sendAll(big); });
    std::string answer = client.readToEnd();
    ::shutdown(client.fd(), SHUT_RDWR);
    // The shutdown comes first because it ends a send that is still blocked; without it the join
    // could wait for a server that no longer reads.
    sender.join();
    EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer.substr(0, 200);
    EXPECT_EQ(handler_.calls, 0);

    // Chunked, so the size is not announced. Made whole before it is sent: a body that
    // stops coming for a read's time-out is answered 408 instead.
    std::string chunks;
    {
        const std::string piece(256 * 1024, 'y');
        char size[32];
        // A chunk is its length in hexadecimal, a line end, the data and another line end. Here
        // 256 KiB is written as 40000.
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        // The <= adds one piece beyond the quotient, so the total passes the limit: at 16 MiB, 64
        // pieces fill it and the 65th goes over.
        for (size_t i = 0; i <= WebServer::MAX_BODY_SIZE / piece.size(); ++i) chunks += size + piece + "\r\n";
        // The zero-length chunk ends the body properly, so the refusal is for its size and not for
        // a broken body.
        chunks += "0\r\n\r\n";
    }
    TessanTest::Client chunked(port_, BIG_BODY_WAIT_MS);
    ASSERT_TRUE(chunked.sendAll("POST /dvcmd/program HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                                "\r\nTransfer-Encoding: chunked\r\n\r\n"));
    std::thread chunkSender([&] { chunked.sendAll(chunks); });
    answer = chunked.readToEnd();
    ::shutdown(chunked.fd(), SHUT_RDWR);
    chunkSender.join();
    EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer.substr(0, 200);
    EXPECT_EQ(handler_.calls, 0);
}

TEST_F(WebServerTest, RequestInfoDecodesParametersAndCutsToTheLimit) {
    std::mutex mutex;
    std::vector<WebRequestEvent> seen;
    handler_.set([&](WebRequestEvent& event, WebConnection&) {
        std::lock_guard<std::mutex> lock(mutex);
        // The event is copied, because the test looks at it after the request is over.
        seen.push_back(event);
        return true;
    });
    const std::string longValue(100, 'v');
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    // The handler writes nothing, so httpRequest returns when the server closes the connection.
    // Each request is therefore recorded before the next is sent, and the indexes below follow the
    // order of sending.
    TessanTest::httpRequest(port_, "GET /a/dvcmd/card%20info?callback=cb%2Ex&long=" + longValue +
                                       "&plus=a+b&utf=%C3%A9%C3%A9%C3%A9&empty= HTTP/1.1\r\n" + host + "\r\n");
    const std::string form = "user=u%26x&callback=";
    TessanTest::httpRequest(port_, "POST /dvcmd/applysettings HTTP/1.1\r\n" + host +
                                       "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                       std::to_string(form.size()) + "\r\n\r\n" + form);
    // The value of x looks like a form parameter, to show that a JSON body is not searched for
    // them.
    const std::string json = "{\"user\":\"j\",\"x\":\"user=no\"}";
    TessanTest::httpRequest(port_, "POST /dvcmd/program HTTP/1.1\r\n" + host +
                                       "Content-Type: application/json\r\nOrigin: http://127.0.0.1\r\nContent-Length: " +
                                       std::to_string(json.size()) + "\r\n\r\n" + json);
    std::vector<WebRequestEvent> copies;
    {
        std::lock_guard<std::mutex> lock(mutex);
        copies = seen;
    }
    ASSERT_EQ(copies.size(), 3u);

    const auto& get = copies[0].getRequestInfo();
    EXPECT_EQ(copies[0].getType(), WebRequestEvent::Type::NEWRequest);
    EXPECT_EQ(get.getMethod(), "GET");
    // The path arrives decoded, while the query stays as it was sent and getParam decodes the
    // single value.
    EXPECT_EQ(get.getUri(), "/a/dvcmd/card info");
    EXPECT_EQ(get.getQuery().rfind("callback=cb%2Ex&long=", 0), 0u);
    EXPECT_EQ(get.getParam("callback", 64), "cb.x");
    EXPECT_TRUE(get.isJSONP());
    EXPECT_EQ(get.getParam("long", 64), std::string(64, 'v'));
    EXPECT_EQ(get.getParam("long", 256), longValue);
    EXPECT_EQ(get.getParam("plus", 64), "a b");
    // The value is three characters of two bytes each; a limit of 2 leaves four bytes.
    EXPECT_EQ(get.getParam("utf", 2), "\xC3\xA9\xC3\xA9");  // cut by characters, not bytes
    EXPECT_EQ(get.getParam("empty", 64), "");
    // An absent parameter and an empty one look the same to getParam.
    EXPECT_EQ(get.getParam("absent", 64), "");
    // The request spelled it Host, so header names are matched without regard to case.
    EXPECT_EQ(get.getHeader("host"), "127.0.0.1:" + std::to_string(port_));

    const auto& form1 = copies[1].getRequestInfo();
    EXPECT_EQ(form1.getMethod(), "POST");
    // The parameters are split before they are decoded: decoding first would turn %26 into a
    // separator and cut the value to u.
    EXPECT_EQ(form1.getParam("user", 64), "u&x");
    EXPECT_TRUE(form1.isJSONP());  // an empty callback is still a callback parameter
    EXPECT_EQ(form1.getDecodedPayload(), form);

    const auto& jsonRequest = copies[2].getRequestInfo();
    EXPECT_EQ(jsonRequest.getDecodedPayload(), json);
    EXPECT_EQ(jsonRequest.getParam("user", 64), "");  // a JSON body holds no parameters
    EXPECT_FALSE(jsonRequest.isJSONP());
    EXPECT_EQ(jsonRequest.getHeader("Origin"), "http://127.0.0.1");

    // Each request has an identifier of its own; the connection is closed to writes once
    // the request is over.
    EXPECT_NE(copies[0].getRequestIndentifier(), copies[1].getRequestIndentifier());
    EXPECT_FALSE(copies[0].getConnection().outText("late"));
}

// Large bodies are charged with what has arrived, not with what they announce: slow ones,
// chunked or with a length, take none of the documents' memory while they arrive, and others
// come through beside them. A whole body takes its share of that memory, waiting a while for
// it, and is answered 503 when it does not get it.
TEST_F(WebServerTest, LargeBodiesAreChargedAsTheyArrive) {
    handler_.set([](WebRequestEvent& event, WebConnection& connection) {
        const std::string size = std::to_string(event.getRequestInfo().getDecodedPayload().size());
        // The body is the received size in digits, and Content-Length counts those digits: for
        // 1048576 it is 7.
        connection.outText("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size.size()) + "\r\n\r\n" + size);
        return true;
    });
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    // An empty length selects a chunked body.
    auto head = [&](const std::string& length) {
        return "POST /dvcmd/cmd HTTP/1.1\r\n" + host +
               (length.empty() ? std::string("Transfer-Encoding: chunked\r\n")
                               : "Content-Length: " + length + "\r\n") + "\r\n";
    };
    auto post = [&](const std::string& body) {
        return TessanTest::httpRequest(port_, head(std::to_string(body.size())) + body);
    };
    const size_t large = 1u << 20;
    const std::string largeBody(large, 'x');
    Tessan::Budget& documents = Tessan::Budget::documents();

    // Slow senders of announced and of chunked bodies, past the large bound, not at the end.
    std::vector<std::unique_ptr<TessanTest::Client>> slow;
    // Even indexes announce 1 MiB and send 64 KiB of it. Odd ones send one full chunk, hexadecimal
    // 10000 being 65536 bytes, but no closing chunk. All four bodies thus stay unfinished until
    // the reset below.
    for (int i = 0; i < 4; ++i) {
        slow.push_back(std::make_unique<TessanTest::Client>(port_));
        const bool chunked = i % 2 == 1;
        const std::string part = largeBody.substr(0, 64 * 1024);
        ASSERT_TRUE(slow.back()->sendAll(chunked ? head("") + "10000\r\n" + part + "\r\n"
                                                 : head(std::to_string(large)) + part));
    }
    // The whole bodies of others are read and handled meanwhile, whichever way they come.
    EXPECT_EQ(body(post(largeBody)), std::to_string(large));
    // Hexadecimal 800 is 2048, the size the handler reports back.
    EXPECT_EQ(body(TessanTest::httpRequest(port_, head("") + "800\r\n" + std::string(2048, 'y') + "\r\n0\r\n\r\n")),
              "2048");
    // Four bodies are still on their way and hold nothing here, and the finished ones have given
    // their share back.
    EXPECT_EQ(documents.inUse(), 0u);
    for (auto& client : slow) client->reset();

    // The documents' memory taken by others for longer than a body waits.
    {
        // The lease leaves too little for a 1 MiB body. It ends with this block, which is why the
        // same request succeeds afterwards.
        Tessan::Budget::Lease taken = documents.tryTake(Tessan::Budget::DOCUMENT_BYTES);
        ASSERT_TRUE(taken);
        const std::string answer = post(largeBody);
        EXPECT_EQ(answer.rfind("HTTP/1.1 503", 0), 0u) << answer.substr(0, 200);
        EXPECT_NE(answer.find("Retry-After: 1"), std::string::npos);
        // A body of exactly LARGE_BODY bytes gets through while the memory is taken, so only
        // larger ones need a share of it.
        EXPECT_EQ(body(post(std::string(WebServer::LARGE_BODY, 'y'))), std::to_string(WebServer::LARGE_BODY));
    }
    EXPECT_EQ(body(post(largeBody)), std::to_string(large));
}

TEST_F(WebServerTest, SixtyWaitingHandlersBlockNoOtherRequest) {
    std::mutex mutex;
    std::condition_variable cond;
    bool release = false;
    std::atomic<int> waiting{0};
    handler_.set([&](WebRequestEvent& event, WebConnection& connection) {
        // Other paths are declined at once, so the page requested below does not join the wait.
        if (event.getRequestInfo().getUri() != "/dvcmd/wait") return false;
        ++waiting;
        // Waiting gives up the lock, so all sixty handlers can be inside the wait together. On
        // waking each holds it again, and the answers are written one after another.
        std::unique_lock<std::mutex> lock(mutex);
        cond.wait(lock, [&] { return release; });
        connection.outText("HTTP/1.1 200 OK\r\n\r\n" + event.getRequestInfo().getParam("n", 8));
        return true;
    });
    constexpr int N = 60;
    std::vector<std::string> answers(N);
    std::vector<std::thread> clients;
    // The index is captured by value because it changes while the threads run. Each thread writes
    // only its own element, so the vector needs no lock.
    for (int i = 0; i < N; ++i)
        clients.emplace_back([&, i] { answers[i] = TessanTest::httpGet(port_, "/dvcmd/wait?n=" + std::to_string(i)); });
    bool allWaiting = TessanTest::waitFor([&] { return waiting == N; }, 60000);
    // An ASSERT would return here with the handlers still waiting and the threads not joined, and
    // destroying a joinable std::thread ends the process.
    EXPECT_TRUE(allWaiting) << waiting;

    // While all of them wait, pages are still served.
    EXPECT_EQ(body(TessanTest::httpGet(port_, "/Index.html")), "hello");

    {
        // Set under the mutex, so that a handler between its check and its wait cannot miss the
        // notification.
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    cond.notify_all();
    for (auto& t : clients) t.join();
    // Each client sent a different number, so an answer that reached the wrong connection would
    // show.
    for (int i = 0; i < N; ++i) EXPECT_EQ(body(answers[i]), std::to_string(i));
}

TEST_F(WebServerTest, ThrowingHandlerEndsOnlyItsRequest) {
    handler_.set([](WebRequestEvent& event, WebConnection&) -> bool {
        if (event.getRequestInfo().getUri() == "/throw") throw std::runtime_error("handler fault");
        return false;
    });
    // Nothing was written before the throw, and the server adds no error page, so the client sees
    // only a close.
    EXPECT_EQ(TessanTest::httpGet(port_, "/throw"), "");
    EXPECT_EQ(body(TessanTest::httpGet(port_, "/Index.html")), "hello");
}

TEST(WebServerOptions, OnlyAPortNumberIsAccepted) {
    WebServer& server = WebServer::instance();
    // The singleton keeps options from earlier tests, so the value is compared with what it was
    // and not with a fixed text.
    const std::string before = server.getOption("listening_ports");
    // A refused value raises no exception; the former one simply stays in force.
    server.setOption("listening_ports", "0.0.0.0:8080");
    server.setOption("listening_ports", "8080s");
    server.setOption("enable_directory_listing", "yes");
    EXPECT_EQ(server.getOption("listening_ports"), before);
    EXPECT_EQ(server.getOption("enable_directory_listing"), "");
}

TEST(WebServerOptions, BusyPortFailsToStartAndTheServerCanStartAgain) {
    Tessan::ConnectionManager manager;
    Tessan::TCPAcceptor occupant(&manager, "127.0.0.1", 0);
    // Listening is enough to hold the port, so the acceptor is not started.
    occupant.listen();

    WebServer& server = WebServer::instance();
    server.setOption("listening_ports", std::to_string(occupant.getPort()));
    // The busy port does not show in start itself; waitListening reports it by returning false.
    server.start();
    EXPECT_FALSE(server.waitListening(20000));
    server.stop();

    server.setOption("listening_ports", "0");
    server.start();
    EXPECT_TRUE(server.waitListening(120000));
    // The occupant still holds its port, so the system has to pick another one.
    EXPECT_NE(server.getListeningPort(), occupant.getPort());
    // A second start throws while the server runs, and the stop below still ends it normally.
    EXPECT_THROW(server.start(), Gondal::ThreadException);
    server.stop();
    EXPECT_EQ(server.getListeningPort(), 0);
}
