#include "Ruvel/WebServer/WebServer.h"

#include <strings.h>
#include <sys/stat.h>

#include <civetweb.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>

#include "ReadDeadlines.h"
#include "Gondal/Exception.h"
#include "Pexo/Logger.h"

namespace Ruvel {
namespace WebServer {

namespace {

const char* const TAG = "Orvik::Ruvel::WebServer::WebServer";

const char* const FORBIDDEN =
    "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n"
    "Connection: close\r\n\r\nForbidden";
const char* const TOO_SLOW =
    "HTTP/1.1 408 Request Timeout\r\nContent-Type: text/plain\r\nContent-Length: 15\r\n"
    "Connection: close\r\n\r\nRequest Timeout";
const char* const TOO_LARGE =
    "HTTP/1.1 413 Payload Too Large\r\nContent-Type: text/plain\r\nContent-Length: 17\r\n"
    "Connection: close\r\n\r\nPayload Too Large";

const char* const BUSY =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: 19\r\n"
    "Retry-After: 1\r\nConnection: close\r\n\r\nService Unavailable";

const char* const NOT_FOUND =
    "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n"
    "Connection: close\r\n\r\nNot Found";

// The path with every link followed; "" when it does not exist.
std::string resolved(const std::string& path) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return std::string();
    std::string text(real);
    std::free(real);
    return text;
}

bool inside(const std::string& realRoot, const std::string& realPath) {
    if (realPath.empty() || realRoot == "/") return true;  // missing: civetweb answers 404
    return realPath == realRoot || realPath.compare(0, realRoot.size() + 1, realRoot + "/") == 0;
}

// civetweb follows links: a link in the document root must not serve a file from outside
// it. Checks the file a path names and, for a folder, the index files civetweb would pick.
bool servedInsideRoot(const std::string& root, const char* uri) {
    if (root.empty() || !uri) return true;
    const std::string realRoot = resolved(root);
    if (realRoot.empty()) return true;
    const std::string path = root + uri;
    if (!inside(realRoot, resolved(path))) return false;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        for (const char* index : {"/index.html", "/index.htm"})
            if (!inside(realRoot, resolved(path + index))) return false;
    }
    return true;
}

void logError(const std::string& text) { Pexo::Logger::instance().log(6, TAG, text); }

// No C++ exception may cross civetweb's C frames.
extern "C" int beginRequestTrampoline(mg_connection* connection) {
    try {
        return WebServer::instance().beginRequest(connection);
    } catch (...) {
        return 1;
    }
}

extern "C" int initConnectionTrampoline(const mg_connection* connection, void** data) {
    *data = nullptr;
    try {
        WebServer::instance().connectionOpened(connection);
    } catch (...) {
    }
    return 0;
}

extern "C" void connectionCloseTrampoline(const mg_connection* connection) {
    try {
        WebServer::instance().connectionClosed(connection);
    } catch (...) {
    }
}

extern "C" int logMessageTrampoline(const mg_connection*, const char* message) {
    try {
        WebServer::instance().logMessage(message);
    } catch (...) {
    }
    return 1;
}

bool allDigits(const std::string& text) {
    if (text.empty() || text.size() > 5) return false;
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return std::stoul(text) <= 65535;
}

}  // namespace

WebEventHandler::~WebEventHandler() = default;

WebRequestEvent::WebRequestEvent(WebRequestInfo info, std::shared_ptr<WebConnection> connection,
                                 Kavel::EventIdentifier id)
    : Kavel::Event(Type::NEWRequest, id), info_(std::move(info)),
      connection_(connection ? std::move(connection) : std::make_shared<WebConnection>()) {}

WebRequestEvent::~WebRequestEvent() = default;

bool WebConnection::outText(const std::string& text) { return outText(text.data(), text.size()); }

bool WebConnection::outText(const char* data, size_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!connection_) return false;
    if (size == 0) return true;
    int n = mg_write(connection_, data, size);
    if (n > 0) written_ += static_cast<size_t>(n);
    return n == static_cast<int>(size);
}

size_t WebConnection::getBytesWritten() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return written_;
}

void WebConnection::detach() {
    std::lock_guard<std::mutex> lock(mutex_);
    connection_ = nullptr;
}

WebServer& WebServer::instance() {
    // Never destroyed: a server still running at exit must not be torn down under its
    // worker threads.
    static WebServer* server = new WebServer();
    return *server;
}

WebServer::WebServer() { mg_init_library(0); }

WebServer::~WebServer() { stop(); }

void WebServer::setOption(const std::string& name, const std::string& value) {
    if (name == "listening_ports" && !allDigits(value)) {
        logError("Ignored listening_ports value " + value + ": a port number is expected");
        return;
    }
    if (name != "listening_ports" && name != "document_root") {
        Pexo::Logger::instance().log(5, TAG, "Ignored option " + name);
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    options_[name] = value;
}

std::string WebServer::getOption(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = options_.find(name);
    return it == options_.end() ? std::string() : it->second;
}

void WebServer::registerWebEventHandler(WebEventHandler* handler) {
    if (!handler) return;
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto* h : handlers_)
        if (h == handler) return;
    handlers_.push_back(handler);
}

void WebServer::unregisterWebEventHandler(WebEventHandler* handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = handlers_.begin(); it != handlers_.end(); ++it) {
        if (*it == handler) {
            handlers_.erase(it);
            return;
        }
    }
}

void WebServer::start() {
    if (thread_.isRunning()) GONDAL_THROW(Gondal::ThreadException, "Web server already running");
    startedEvent_.reset();
    stopEvent_.reset();
    thread_.start();
}

bool WebServer::waitListening(unsigned long timeoutMs) {
    if (!startedEvent_.wait(timeoutMs)) return false;
    return isListening();
}

bool WebServer::isListening() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return listening_;
}

unsigned short WebServer::getListeningPort() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return listening_ ? port_ : 0;
}

void WebServer::run() {
    std::string port;
    std::string root;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = options_.find("listening_ports");
        port = it == options_.end() ? std::string("8080") : it->second;
        it = options_.find("document_root");
        if (it != options_.end()) root = it->second;
    }
    const std::string listen = "127.0.0.1:" + port;
    const std::string threads = std::to_string(WORKER_THREADS);
    const std::string requestTimeout = std::to_string(REQUEST_TIMEOUT_MS);
    const std::string backlog = std::to_string(LISTEN_BACKLOG);
    std::vector<const char*> options = {
        "listening_ports", listen.c_str(),
        "num_threads", threads.c_str(),
        // Bounds the wait for the request line and headers, and each read of a body.
        "request_timeout_ms", requestTimeout.c_str(),
        // Connections waiting for a worker wait here, not in SYN retries: a crowd of slow
        // clients must not make a connect() time out.
        "listen_backlog", backlog.c_str(),
        "enable_directory_listing", "no",
        "enable_keep_alive", "no",
        // Patterns that match no path: nothing is ever run as a script.
        "cgi_pattern", "",
        "ssi_pattern", "",
        "index_files", "index.html,index.htm",
        "access_control_list", "-0.0.0.0/0,+127.0.0.1",
    };
    if (!root.empty()) {
        options.push_back("document_root");
        options.push_back(root.c_str());
    }
    options.push_back(nullptr);

    mg_callbacks callbacks{};
    callbacks.begin_request = beginRequestTrampoline;
    callbacks.log_message = logMessageTrampoline;
    callbacks.init_connection = initConnectionTrampoline;
    callbacks.connection_close = connectionCloseTrampoline;

    const ReadDeadlines::Limits limits{std::chrono::milliseconds(REQUEST_TIMEOUT_MS),
                                       std::chrono::milliseconds(BUSY_HEAD_TIMEOUT_MS),
                                       BUSY_WORKERS,
                                       std::chrono::milliseconds(BODY_TIMEOUT_MS),
                                       BODY_MIN_BYTES_PER_SECOND,
                                       BUSY_BODY_MIN_BYTES_PER_SECOND};
    // civetweb gives a connection's request information once its worker reads it (after
    // init_connection); its peer is filled in before, and stays.
    auto peerOf = [](const void* connection, std::string& remoteAddress, int& remotePort, int& localPort) {
        const mg_request_info* info = mg_get_request_info(static_cast<const mg_connection*>(connection));
        if (!info) return false;
        remoteAddress = info->remote_addr;
        remotePort = info->remote_port;
        localPort = info->server_port;
        return true;
    };
    readDeadlines_.reset(new ReadDeadlines(limits, [this] { return largeBodiesOver(); }, peerOf));
    {
        std::lock_guard<std::mutex> lock(mutex_);
        starting_ = true;
    }
    mg_context* context = mg_start(&callbacks, nullptr, options.data());
    if (!context) {
        readDeadlines_.reset();
        logError("Cannot start the web server on " + listen);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            failed_ = true;
            starting_ = false;
        }
        started_.notify_all();
        startedEvent_.signal();
        return;
    }
    mg_server_port ports[4];
    int count = mg_get_server_ports(context, 4, ports);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        port_ = count > 0 ? static_cast<unsigned short>(ports[0].port) : 0;
        listening_ = true;
        starting_ = false;
    }
    started_.notify_all();
    Pexo::Logger::instance().log(3, TAG, "Listening on 127.0.0.1:" + std::to_string(port_));
    startedEvent_.signal();

    stopEvent_.wait(Gondal::INFINITE_WAIT);

    {
        std::lock_guard<std::mutex> lock(mutex_);
        listening_ = false;
    }
    mg_stop(context);
    readDeadlines_.reset();
}

void WebServer::stop() {
    stopEvent_.signal();
    thread_.join();
    stopEvent_.reset();
    startedEvent_.reset();
    std::lock_guard<std::mutex> lock(mutex_);
    listening_ = false;
    failed_ = false;
    port_ = 0;
}

unsigned short WebServer::gatePort() const {
    std::unique_lock<std::mutex> lock(mutex_);
    started_.wait(lock, [this] { return !starting_; });
    return listening_ ? port_ : 0;
}

bool WebServer::hostAllowed(const char* host) const {
    if (!host) return false;
    const std::string port = std::to_string(gatePort());
    const std::string loopback = "127.0.0.1:" + port;
    const std::string local = "localhost:" + port;
    return strcasecmp(host, loopback.c_str()) == 0 || strcasecmp(host, local.c_str()) == 0;
}

void WebServer::logMessage(const char* message) {
    if (message) Pexo::Logger::instance().log(5, TAG, message);
}

int WebServer::beginRequest(mg_connection* connection) {
    const mg_request_info* request = mg_get_request_info(connection);
    if (!request) return 1;
    if (readDeadlines_)
        readDeadlines_->headRead(connection, request->remote_addr, request->remote_port,
                                 request->server_port);

    // A page of another site can make the browser send requests here (DNS rebinding and
    // the like); only requests addressed to this server itself get further.
    if (!hostAllowed(mg_get_header(connection, "Host"))) {
        mg_write(connection, FORBIDDEN, std::strlen(FORBIDDEN));
        return 403;
    }

    if (request->content_length > static_cast<long long>(MAX_BODY_SIZE)) {
        mg_write(connection, TOO_LARGE, std::strlen(TOO_LARGE));
        return 413;
    }
    constexpr size_t CHARGE_STEP = 256 * 1024;
    // A large body holds a reading slot while it arrives, and the bytes that have arrived
    // of the large bodies' memory; once whole, its share of the documents' memory (the body,
    // the event's copy of it and its tree) until it has been handled. A body that finds no
    // slot or no room for its next bytes is turned away at once: a worker waiting for them
    // would be a worker held by the bodies already in.
    Tessan::Budget::Lease reading;
    Tessan::Budget::Lease arrived = largeBodyBytes_.open();
    Tessan::Budget::Lease memory;
    auto busy = [&] {
        mg_write(connection, BUSY, std::strlen(BUSY));
        ReadDeadlines::stopReading(request->remote_addr, request->remote_port, request->server_port);
        return 503;
    };
    // A body with a length over the bound needs a slot: without one it is answered before
    // a byte of it is sent.
    if (request->content_length > static_cast<long long>(LARGE_BODY)) {
        reading = largeBodies_.tryTake(1);
        if (!reading) return busy();
    }
    std::string body;
    if (request->content_length != 0) {
        // Each read waits at most the request time-out for new bytes; the deadline bounds
        // the whole body unless it flows at the minimum rate.
        struct BodyRead {
            ReadDeadlines* deadlines;
            const void* connection;
            ~BodyRead() {
                if (deadlines) deadlines->bodyEnds(connection);
            }
        } read{readDeadlines_.get(), connection};
        if (read.deadlines) read.deadlines->bodyBegins(connection);
        // Read straight into the body: a buffer on the stack would stay resident in every
        // one of the workers that ever read a body.
        constexpr size_t PIECE = 16384;
        // A body with a length gets its whole buffer at once: the pages become resident only
        // as its bytes arrive, and the buffer never moves. A chunked body's buffer doubles.
        if (request->content_length > 0)
            body.reserve(static_cast<size_t>(request->content_length) + PIECE);
        size_t have = 0;
        bool broken = false;
        for (;;) {
            const size_t need = have + PIECE;
            const bool moves = need > body.capacity();
            // Resident after the next read: what has arrived, and while the buffer moves,
            // the old buffer too.
            const size_t resident = need + (moves ? have : 0);
            if (have > LARGE_BODY && resident > arrived.amount()) {
                // A large body is charged for its buffer, a step at a time, before the buffer
                // grows: what it holds is what has arrived.
                if (!reading) reading = largeBodies_.tryTake(1);
                if (!reading || !arrived.tryGrowTo(resident + CHARGE_STEP)) return busy();
            }
            if (moves) body.reserve(std::min(std::max(need, 2 * body.capacity()), MAX_BODY_SIZE + PIECE));
            body.resize(need);
            int n = mg_read(connection, &body[have], PIECE);
            // 0 is the body's end; below 0 it stopped coming (a chunked body has no length
            // to tell a part from the whole).
            broken = n < 0;
            if (n <= 0) break;
            if (read.deadlines) read.deadlines->bodyArrived(connection, static_cast<size_t>(n));
            have += static_cast<size_t>(n);
            if (have > MAX_BODY_SIZE) {
                mg_write(connection, TOO_LARGE, std::strlen(TOO_LARGE));
                return 413;
            }
        }
        body.resize(have);
        const bool late = read.deadlines && read.deadlines->bodyEnds(connection);
        read.deadlines = nullptr;
        // A body that stopped arriving, or did not arrive whole in time.
        if (late || broken || (request->content_length >= 0 &&
                     body.size() < static_cast<size_t>(request->content_length))) {
            mg_write(connection, TOO_SLOW, std::strlen(TOO_SLOW));
            return 408;
        }
        // The whole body waits its turn for the documents' memory, holding its slot (so
        // few workers wait), for a while: the shares ahead are being handled.
        const size_t share = Tessan::Budget::documentShare(body.size(), 2);
        if (share > 0) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(HANDLING_WAIT_MS);
            memory = Tessan::Budget::documents().take(
                share, [until] { return std::chrono::steady_clock::now() >= until; });
            if (!memory) return busy();
        }
        reading.reset();
        arrived.reset();
    }

    std::vector<WebEventHandler*> handlers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        handlers = handlers_;
    }
    if (handlers.empty()) return serveFile(connection, request->local_uri);

    std::vector<std::pair<std::string, std::string>> headers;
    for (int i = 0; i < request->num_headers; ++i) {
        const auto& header = request->http_headers[i];
        headers.emplace_back(header.name ? header.name : "", header.value ? header.value : "");
    }
    WebRequestInfo info(request->request_method ? request->request_method : "",
                        request->local_uri ? request->local_uri : "",
                        request->query_string ? request->query_string : "", std::move(headers),
                        std::move(body));
    auto webConnection = std::make_shared<WebConnection>(connection);
    WebRequestEvent event(std::move(info), webConnection);

    bool handled = false;
    for (WebEventHandler* handler : handlers) {
        try {
            handled = handler->onIncomingRequest(event, *webConnection);
        } catch (const Gondal::Exception& e) {
            logError("onIncomingRequest: " + e.getDescription());
            handled = true;
        } catch (const std::exception& e) {
            logError(std::string("onIncomingRequest: ") + e.what());
            handled = true;
        } catch (...) {
            logError("onIncomingRequest: unknown exception");
            handled = true;
        }
        try {
            handler->onRequestCompleted(event);
        } catch (...) {
            logError("onRequestCompleted: exception");
        }
        if (handled) break;
    }
    webConnection->detach();
    // A positive value ends the request here: the connection closes after what was written.
    return handled ? 200 : serveFile(connection, request->local_uri);
}

void WebServer::connectionOpened(const mg_connection* connection) {
    if (readDeadlines_) readDeadlines_->opened(connection);
}

void WebServer::connectionClosed(const mg_connection* connection) {
    if (readDeadlines_) readDeadlines_->closed(connection);
}

size_t WebServer::largeBodiesOver() const {
    const size_t slots = largeBodies_.inUse();
    const size_t over = slots > MAX_LARGE_BODIES / 2 ? slots - MAX_LARGE_BODIES / 2 : 0;
    // Past three quarters of the bytes: one at a time.
    return std::max<size_t>(over, largeBodyBytes_.inUse() * 4 > LARGE_BODY_BYTES * 3 ? 1 : 0);
}

int WebServer::serveFile(mg_connection* connection, const char* uri) {
    std::string root;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = options_.find("document_root");
        if (it != options_.end()) root = it->second;
    }
    if (servedInsideRoot(root, uri)) return 0;
    Pexo::Logger::instance().log(5, TAG, std::string("Refused a file outside the document root: ") + uri);
    mg_write(connection, NOT_FOUND, std::strlen(NOT_FOUND));
    return 404;
}

}  // namespace WebServer
}  // namespace Ruvel
