// The local web server (over civetweb), a process-wide singleton. It listens on
// 127.0.0.1 only, serves the files of the document root (no directory listing, no CGI or
// SSI) and hands every request to the registered handlers on the request's own worker
// thread. start() runs it on a thread of its own (Gondal::Thread_T) until stop().
//
// Refused before any handler sees them: a Host other than 127.0.0.1:port or
// localhost:port (403), a body over MAX_BODY_SIZE (413), and a request whose head has not
// arrived whole within REQUEST_TIMEOUT_MS (400) or whose body has not arrived in time
// (BODY_TIMEOUT_MS, plus more as bytes flow) (408), so slow clients cannot hold the workers.
// Once BUSY_WORKERS are taken, a head has BUSY_HEAD_TIMEOUT_MS: clients that send their heads
// slowly cycle through the workers fast, and connections wait in a long listen queue.
// A body over LARGE_BODY takes one of MAX_LARGE_BODIES slots while it arrives, and the bytes
// that have arrived are charged to LARGE_BODY_BYTES: a body that finds no slot or no room is
// answered 503 at once. While over half the slots (or three quarters of the bytes) are
// taken, as many bodies as are over, those furthest behind BUSY_BODY_MIN_BYTES_PER_SECOND,
// are cut (408): slow senders hold them only while nobody else needs them.
// A whole large body waits a while for its share of the documents' memory
// (Tessan::Budget::documents) and is answered 503 when it does not get it.
#pragma once
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Gondal/Thread_T.h"
#include "Gondal/Win32Event.h"
#include "Ruvel/WebServer/WebEventHandler.h"
#include "Tessan/Budget.h"
#include "Tessan/Framing.h"

struct mg_connection;
struct mg_context;

namespace Ruvel {
namespace WebServer {

class ReadDeadlines;

class WebServer {
public:
    // The application server's message cap: a read-files list of 100 000 entries fits.
    static constexpr size_t MAX_BODY_SIZE = Tessan::Framing::MAX_TEXT_SIZE;
    // Each waiting command holds a worker, and so does a request still arriving (its head
    // for at most REQUEST_TIMEOUT_MS, or BUSY_HEAD_TIMEOUT_MS once most are taken). A
    // crowd of slow heads cycles through the workers at WORKER_THREADS / BUSY_HEAD_TIMEOUT_MS
    // connections a second (4 000). civetweb hands connections to its idle workers in turn,
    // so every worker keeps the stack and malloc cache its requests touched: no more
    // workers than that rate needs.
    static constexpr int WORKER_THREADS = 160;
    static constexpr int REQUEST_TIMEOUT_MS = 3000;
    // The whole body has BODY_TIMEOUT_MS, plus the time of its bytes at the minimum rate
    // (a 16 MiB body that flows gets 4 minutes; a trickle of bytes gets 3 s).
    static constexpr int BODY_TIMEOUT_MS = 3000;
    static constexpr size_t BODY_MIN_BYTES_PER_SECOND = 64 * 1024;
    // Bodies over this size (a list of a few hundred paths) are large.
    static constexpr size_t LARGE_BODY = Tessan::Budget::SMALL_DOCUMENT;
    static constexpr size_t MAX_LARGE_BODIES = 32;
    // The bytes of large bodies arriving at once: sixteen of the largest.
    static constexpr size_t LARGE_BODY_BYTES = 256u * 1024u * 1024u;
    // Past half the slots or three quarters of the bytes, bodies slower than this are cut.
    static constexpr size_t BUSY_BODY_MIN_BYTES_PER_SECOND = 1024 * 1024;
    // How long a whole body waits for its share of the documents' memory.
    static constexpr int HANDLING_WAIT_MS = 5000;
    // A local client sends its head at once; one that does not, while three quarters of
    // the workers are taken, is cut after this.
    static constexpr unsigned BUSY_WORKERS = WORKER_THREADS * 3 / 4;
    static constexpr int BUSY_HEAD_TIMEOUT_MS = 40;
    static constexpr int LISTEN_BACKLOG = 4096;

    static WebServer& instance();
    static WebServer* getInstance() { return &instance(); }

    // "listening_ports": a decimal port (0 picks a free one), bound on 127.0.0.1 only;
    // "document_root": the folder of the pages. Other names are ignored. Used at the next
    // start.
    void setOption(const std::string& name, const std::string& value);
    std::string getOption(const std::string& name) const;

    // Handlers are not owned; each request goes to them in order until one returns true.
    void registerWebEventHandler(WebEventHandler* handler);
    void unregisterWebEventHandler(WebEventHandler* handler);

    // Starts the server's thread (Gondal::Thread_T::start); throws Gondal::ThreadException
    // when it is already running.
    void start();

    // Waits until the started server listens (true) or has failed to (false).
    bool waitListening(unsigned long timeoutMs = Gondal::INFINITE_WAIT);
    bool isListening() const;
    // The port actually listened on (0 when not listening).
    unsigned short getListeningPort() const;

    // Stops serving and joins the thread; waits for requests still being handled. Safe to
    // call twice and before start().
    void stop();

    // civetweb's callbacks (C linkage trampolines call these; nothing thrown leaves them).
    int beginRequest(mg_connection* connection);
    void logMessage(const char* message);
    // A worker took a connection and reads its head / civetweb closes the connection.
    void connectionOpened(const mg_connection* connection);
    void connectionClosed(const mg_connection* connection);

private:
    WebServer();
    ~WebServer();

    // The server thread's body: serves until stop().
    void run();

    bool hostAllowed(const char* host) const;
    // The port the Host gate checks against. civetweb serves as soon as it listens, before
    // mg_start returns the port: a request that comes that early waits for it.
    unsigned short gatePort() const;
    // Lets civetweb serve the document root's file for uri (0), or answers 404 when the
    // file, through a link, lies outside the document root.
    int serveFile(mg_connection* connection, const char* uri);
    // How many large bodies arriving now are over half the slots (at least one while over
    // three quarters of their bytes are taken).
    size_t largeBodiesOver() const;

    mutable std::mutex mutex_;
    std::map<std::string, std::string> options_;
    std::vector<WebEventHandler*> handlers_;
    unsigned short port_ = 0;
    bool listening_ = false;
    bool failed_ = false;
    bool starting_ = false;  // from just before mg_start until port_ is known (or it failed)
    mutable std::condition_variable started_;  // signalled when starting_ ends
    Gondal::Win32Event startedEvent_{true, false};
    Gondal::Win32Event stopEvent_{true, false};
    // Lives while civetweb runs (made before mg_start, destroyed after mg_stop); read by
    // the worker threads.
    std::unique_ptr<ReadDeadlines> readDeadlines_;
    // The large bodies arriving now, one share each, and their bytes.
    Tessan::Budget largeBodies_{MAX_LARGE_BODIES};
    Tessan::Budget largeBodyBytes_{LARGE_BODY_BYTES};
    Gondal::Thread_T thread_{[this] { run(); }};
};

}  // namespace WebServer
}  // namespace Ruvel
