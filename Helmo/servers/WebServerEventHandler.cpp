#include "servers/WebServerEventHandler.h"

#include <cctype>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>

#include "Drovane/DeveloperTrace.h"
#include "Gondal/Thread_T.h"
#include "Pexo/Logger.h"
#include "servers/RequestGate.h"
#include "Ruvel/SecretMask.h"
#include "servers/WebRequestNaming.h"
#include "servers/WebResponseEvent.h"
#include "servers/WebServerEvent.h"

using Ruvel::WebServer::WebConnection;
using Ruvel::WebServer::WebRequestEvent;
using Ruvel::WebServer::WebRequestInfo;

const char WebServerEventHandler::JSONP_HEADER[] =
    "HTTP/1.1 200 OK\r\nCache: no-cache\r\nContent-Type: application/x-javascript\r\n"
    "Access-Control-Allow-Origin: *\r\nAccess-Control-Allow-Headers: "
    "X-Requested-With,Content-Type\r\n\r\n";
const char WebServerEventHandler::PLAIN_HEADER[] =
    "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: *\r\nAccess-Control-Allow-Headers: "
    "X-Requested-With,Content-Type\r\n\r\n";

namespace {

const std::string TAG = "Orvik::DrovaneAppl::WebServerEventHandler::";
const char POOL_TAG[] =
    "Orvik::Kavel::ObjectPool_T<class Orvik::Gondal::Event_T<class Orvik::Gondal::Win32Event> "
    ">::allocate";
const long CALLBACK_LIMIT = 64;

// Requests this thread is waiting on (a listener may shut the service down from inside a
// command; that command cannot be waited for).
thread_local size_t ownWaits = 0;

// Answers the web front gives by itself, without a listener.
std::string statusAnswer(const std::string& status, const std::string& text) {
    return "HTTP/1.1 " + status + "\r\nContent-Type: text/plain\r\nContent-Length: " +
           std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text;
}
const std::string FORBIDDEN = statusAnswer("403 Forbidden", "Forbidden\n");
const std::string NOT_FOUND = statusAnswer("404 Not Found", "Unknown command\n");
const std::string UNAVAILABLE = statusAnswer("503 Service Unavailable", "Shutting down\n");
const std::string SERVER_ERROR = statusAnswer("500 Internal Server Error", "Command failed\n");

// The answer written for a command whose listener failed: a document the pages can read.
const char FAILED_DOCUMENT[] =
    "{\"result\":{\"status\":\"internal_error\",\"description\":\"The command failed.\"}}";

bool traffic() { return Pexo::Logger::instance().minLevel() <= 1; }

// The request this web-server thread is pushing right now (see LocalAnswer).
thread_local void* pushing = nullptr;

// A WebServerEvent that tells the web front when a listener threw on it.
class TrackedWebServerEvent : public WebServerEvent {
public:
    TrackedWebServerEvent(const std::string& type, const WebRequestEvent& request,
                          std::function<void()> onFailure)
        : WebServerEvent(type, request), onFailure_(std::move(onFailure)) {}
    void listenerFailed(const std::string&, const std::string&) override {
        if (onFailure_) onFailure_();
    }

private:
    std::function<void()> onFailure_;
};

}  // namespace

WebServerEventHandler::WebServerEventHandler(Ruvel::WebServer::WebServer* server)
    : BaseEventListener("WebServerEventHandler"), server_(server), pool_(POOL_TAG) {
    if (server_) server_->registerWebEventHandler(this);
}

WebServerEventHandler::~WebServerEventHandler() {
    if (server_) server_->unregisterWebEventHandler(this);
}

size_t WebServerEventHandler::getPoolSize() const {
    std::lock_guard<std::mutex> lock(poolMutex_);
    return pool_.size();
}

WebServerEventHandler::WaitSlot* WebServerEventHandler::findWaiting(unsigned long id) {
    PendingShard& shard = shardOf(id);
    std::lock_guard<std::mutex> lock(shard.mutex);
    auto it = shard.slots.find(id);
    return it == shard.slots.end() ? nullptr : it->second;
}

unsigned WebServerEventHandler::listeningPort() const {
    return server_ ? server_->getListeningPort() : 0;
}

bool WebServerEventHandler::isValidCallback(const std::string& name) {
    if (name.empty()) return false;
    if (std::isdigit(static_cast<unsigned char>(name[0])) || name[0] == '.') return false;
    for (char c : name) {
        bool ascii = static_cast<unsigned char>(c) < 0x80;
        if (!ascii || !(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' ||
                        c == '.'))
            return false;
    }
    return true;
}

bool WebServerEventHandler::onIncomingRequest(WebRequestEvent& request, WebConnection& connection) {
    const WebRequestInfo& info = request.getRequestInfo();
    developerTrace(info);
    if (request.getType() != WebRequestEvent::Type::NEWRequest) return false;

    const std::string& path = info.getUri();
    std::string command = WebRequestNaming::getCommand(path);
    std::string type = WebRequestNaming::getEventType(request.getType(), path);
    Kavel::EventManager* manager = getEventManager();
    try {
        if (!command.empty()) {
            if (traffic())
                Pexo::Logger::instance().log(1, TAG + "onIncomingRequest",
                                             "Received Web Request ThreadID = " +
                                                 std::to_string(Gondal::Thread_T::self()) +
                                                 " - command type = " + type);
            if (!RequestGate::allowsCommand(info, listeningPort()) &&
                !RequestGate::allowsSocialLoginReturn(command, info, listeningPort())) {
                Pexo::Logger::instance().log(5, TAG + "onIncomingRequest",
                                             "Refused a command from another site: " + type);
                connection.outText(FORBIDDEN);
            } else if (!manager || !manager->hasListeners(type)) {
                Pexo::Logger::instance().log(5, TAG + "onIncomingRequest",
                                             "No listener for the command: " + type);
                connection.outText(NOT_FOUND);
            } else {
                handleRequest(request, type);
            }
            return true;
        }

        bool answered = false;
        if (WebRequestNaming::isSettingsPage(WebRequestNaming::getPageName(path))) {
            // The page itself may be opened from anywhere; its parameters (in the query or a
            // form body) act like a command.
            bool hasParameters = !info.getQuery().empty() || !info.getDecodedPayload().empty();
            if (hasParameters && !RequestGate::allowsCommand(info, listeningPort())) {
                Pexo::Logger::instance().log(5, TAG + "onIncomingRequest",
                                             "Refused settings parameters from another site");
                connection.outText(FORBIDDEN);
                return true;
            }
            if (manager && manager->hasListeners(type)) answered = handleRequest(request, type);
        }
        Pexo::Logger::instance().log(3, TAG + "onIncomingRequest",
                                     "Received Web Request - type = " + request.getType());
        // An answer already written is the whole response: the page is not sent after it.
        return answered;
    } catch (const std::exception& e) {
        Pexo::Logger::instance().log(6, TAG + "onIncomingRequest",
                                     "Request failed: " + type + ": " + e.what());
    } catch (...) {
        Pexo::Logger::instance().log(6, TAG + "onIncomingRequest", "Request failed: " + type);
    }
    if (connection.getBytesWritten() == 0) connection.outText(SERVER_ERROR);
    return true;
}

bool WebServerEventHandler::onRequestCompleted(WebRequestEvent&) { return true; }

bool WebServerEventHandler::handleRequest(WebRequestEvent& request, const std::string& type) {
    const unsigned long id = request.getRequestIndentifier().getValue();
    std::unique_ptr<WebServerEvent> event(
        new TrackedWebServerEvent(type, request, [this, id] { failRequest(id); }));

    WaitSlot* slot = nullptr;
    size_t pooled = 0;
    std::exception_ptr failure;
    {
        PendingShard& shard = shardOf(id);
        std::lock_guard<std::mutex> lock(shard.mutex);
        if (closing_) {
            request.getConnection().outText(UNAVAILABLE);
            return true;
        }
        std::lock_guard<std::mutex> poolLock(poolMutex_);
        pooled = pool_.size();
        try {
            slot = pool_.take();
            slot->assign(id);
            shard.slots[id] = slot;
            ++waiting_;
        } catch (...) {
            if (slot) pool_.release(slot);
            failure = std::current_exception();
        }
    }
    // Logged once the lock is let go: other requests never wait for the log file.
    pool_.logAllocation(pooled);
    if (failure) std::rethrow_exception(failure);
    if (traffic())
        Pexo::Logger::instance().log(1, TAG + "handleRequest", " INSERT  CONN=" + std::to_string(id));

    // Whatever happens from here on, the wait entry and the pooled slot go back.
    struct WaitGuard {
        WebServerEventHandler* handler;
        unsigned long id;
        WaitSlot* slot;
        ~WaitGuard() { handler->endWait(id, slot); }
    } guard{this, id, slot};
    struct OwnWait {
        OwnWait() { ++ownWaits; }
        ~OwnWait() { --ownWaits; }
    } own;

    // Registered before the push, so an answer posted in another thread finds its waiter; an
    // answer posted in this very thread is handed over in local.
    LocalAnswer local{this, id, slot, Answer()};
    {
        struct Pushing {
            void* previous;
            explicit Pushing(LocalAnswer* mine) : previous(pushing) { pushing = mine; }
            ~Pushing() { pushing = previous; }
        } scope(&local);
        getEventManager()->pushEvent(event.release());
    }
    if (!local.answer.text) slot->wait();
    return reply(request, local);
}

WebServerEventHandler::LocalAnswer* WebServerEventHandler::localAnswerOf(unsigned long id) const {
    auto* local = static_cast<LocalAnswer*>(pushing);
    return local && local->owner == this && local->id == id ? local : nullptr;
}

void WebServerEventHandler::endWait(unsigned long id, WaitSlot* slot) {
    {
        PendingShard& shard = shardOf(id);
        std::lock_guard<std::mutex> lock(shard.mutex);
        if (shard.slots.erase(id) != 0) --waiting_;
        std::lock_guard<std::mutex> poolLock(poolMutex_);
        pool_.release(slot);
    }
    // Only a shutdown waits for the notice. closing_ is set under every shard's lock, so a
    // request that left before it was set is already counted out by the waiter's check.
    if (!closing_) return;
    // Taken once so that a waiter between its check and its wait cannot miss the notice.
    { std::lock_guard<std::mutex> lock(drainMutex_); }
    drained_.notify_all();
}

bool WebServerEventHandler::reply(WebRequestEvent& request, const LocalAnswer& local) {
    Answer answer = local.answer;
    if (!answer.text) answer = local.slot->current();
    if (!answer.given()) {
        // Woken by the shutdown before its answer came: a defined answer, not an empty one.
        if (!closing_) return false;
        request.getConnection().outText(UNAVAILABLE);
        return true;
    }
    const std::shared_ptr<const std::string> made = answer.text->text();
    const std::string& text = *made;

    const WebRequestInfo& info = request.getRequestInfo();
    std::string head = PLAIN_HEADER;
    std::string tail;
    if (info.isJSONP()) {
        std::string callback = info.getParam("callback", CALLBACK_LIMIT);
        if (isValidCallback(callback)) {
            head = JSONP_HEADER + callback + "([";
            tail = ",])";
            Pexo::Logger::instance().log(3, TAG + "reply",
                                         "AJAX REPLY to Web Browser: " + head +
                                             Ruvel::SecretMask::maskHead(
                                                 text, answer.text->isClean()) +
                                             tail);
        }
    }
    writeAnswer(request.getConnection(), head, text, tail);
    return true;
}

void WebServerEventHandler::writeAnswer(WebConnection& connection, const std::string& head,
                                        const std::string& text, const std::string& tail) {
    // A small answer leaves in one write; a large one is not copied once more to join it.
    if (text.size() <= SINGLE_WRITE) {
        connection.outText(head + text + tail);
    } else if (connection.outText(head) && connection.outText(text)) {
        connection.outText(tail);
    }
}

void WebServerEventHandler::execute(Kavel::Event& event) {
    auto* response = dynamic_cast<WebResponseEvent*>(&event);
    if (!response || event.getType() != WebResponseEvent::TYPE) return;
    const unsigned long id = event.getID().getValue();
    if (traffic())
        Pexo::Logger::instance().log(1, TAG + "execute",
                                     "Send to Web Browser: " + event.getType() +
                                         " CONN=" + std::to_string(id));
    const Answer answer{response->shareAnswer()};
    if (LocalAnswer* local = localAnswerOf(id)) {
        local->answer = answer;  // the request waits in this very thread: no map, no signal
        return;
    }
    // No lock held while the waiter is woken: the slot refuses the answer if its request
    // has left meanwhile.
    WaitSlot* slot = findWaiting(id);
    if (slot && slot->answer(id, answer)) return;
    answer.text->text();  // made all the same: its maker logs it
    Pexo::Logger::instance().log(5, TAG + "execute", ">>>>>>WARNING: Connection not found!!!!");
}

void WebServerEventHandler::failRequest(unsigned long id) {
    const Answer failed{std::make_shared<const WebAnswer>(FAILED_DOCUMENT, false)};
    if (LocalAnswer* local = localAnswerOf(id)) {
        if (local->answer.given() || local->slot->current().given()) return;
        local->answer = failed;
        return;
    }
    // Kept only when the listener had not answered.
    if (WaitSlot* slot = findWaiting(id)) slot->answer(id, failed, true);
}

void WebServerEventHandler::releaseWaitingRequests() {
    {
        std::array<std::unique_lock<std::mutex>, SHARDS> locks;
        for (size_t i = 0; i < SHARDS; ++i)
            locks[i] = std::unique_lock<std::mutex>(shards_[i].mutex);
        closing_ = true;
        for (PendingShard& shard : shards_)
            for (const auto& waiting : shard.slots) waiting.second->wake();
    }
    // Each woken request writes its answer and leaves; every write is bounded by the web
    // server's time-out.
    const size_t own = ownWaits;
    std::unique_lock<std::mutex> lock(drainMutex_);
    drained_.wait(lock, [&] { return waiting_ <= own; });
}

void WebServerEventHandler::WaitSlot::reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    assigned_ = false;
    signalled_ = false;
    answer_ = Answer();
}

void WebServerEventHandler::WaitSlot::assign(unsigned long id) {
    std::lock_guard<std::mutex> lock(mutex_);
    assigned_ = true;
    id_ = id;
}

bool WebServerEventHandler::WaitSlot::answer(unsigned long id, const Answer& answer, bool onlyFirst) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!assigned_ || id_ != id) return false;
        if (onlyFirst && answer_.given()) return true;
        answer_ = answer;
        signalled_ = true;
    }
    // Woken after the lock is let go, so the waiter does not wake only to wait for it. A
    // slot that has gone to another request meanwhile just wakes that one, which waits on.
    woken_.notify_one();
    return true;
}

void WebServerEventHandler::WaitSlot::wake() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        signalled_ = true;
    }
    woken_.notify_one();
}

void WebServerEventHandler::WaitSlot::wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    woken_.wait(lock, [this] { return signalled_; });
}

WebServerEventHandler::Answer WebServerEventHandler::WaitSlot::current() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return answer_;
}

void WebServerEventHandler::developerTrace(const WebRequestInfo& info) const {
    long sequence = Drovane::logSequence();
    if (sequence == 0) return;
    std::FILE* file = Drovane::logDeveloper();
    if (!file) return;
    std::string query = Ruvel::SecretMask::maskQuery(info.getQuery());
    std::fprintf(file, "+++ %ld %s %s %s\n", sequence, info.getMethod().c_str(),
                 info.getUri().c_str(), query.c_str());
    std::fflush(file);
}
