/*
 * Turns a web request into an event and holds the calling thread until the matching answer is
 * there. onIncomingRequest decides whether a request is refused, passed on or left to the web
 * server; handleRequest enters a Waiter in waiting_, pushes the event and sleeps. An answer comes
 * in through execute, or through failRequest when a listener throws; both use answerWaiting, which
 * finds the waiter by request identifier, and reply then writes it on the woken thread. mutex_
 * guards the shared state but is not held while events are pushed or answers written.
 */
#include "servers/WebServerEventHandler.h"

#include <algorithm>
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

// Asked before a level 1 message is put together, so that its strings are not built when the
// logger's minimum level is higher.
bool traffic() { return Pexo::Logger::instance().minLevel() <= 1; }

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
    : BaseEventListener("WebServerEventHandler"), server_(server) {
    if (server_) server_->registerWebEventHandler(this);
}

WebServerEventHandler::~WebServerEventHandler() {
    if (server_) server_->unregisterWebEventHandler(this);
}

size_t WebServerEventHandler::getWaitingCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting_.size();
}

unsigned WebServerEventHandler::listeningPort() const {
    return server_ ? server_->getListeningPort() : 0;
}

// Checked because reply writes the name into the script as it stands: "jQuery.cb_1" passes, "1cb",
// ".cb" and "a-b" do not.
bool WebServerEventHandler::isValidCallback(const std::string& name) {
    if (name.empty()) return false;
    if (std::isdigit(static_cast<unsigned char>(name[0])) || name[0] == '.') return false;
    for (char c : name) {
        // isalnum follows the locale, so bytes from 0x80 up are ruled out first; the casts are
        // needed because a negative char is not a valid argument.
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
                // Reached only with a listener bound: the wait inside has no time limit, so an
                // event nobody takes would hold this thread until the shutdown.
                handleRequest(request, type);
            }
            // Also after an empty answer, for which handleRequest wrote nothing: a command is not
            // handed on as a page.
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
            // An empty answer leaves answered false, so a listener can take the parameters and
            // still have the page sent.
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
    // With bytes already out, a second status line would land inside the answer begun before, so
    // the 500 is written only on an untouched connection.
    if (connection.getBytesWritten() == 0) connection.outText(SERVER_ERROR);
    return true;
}

bool WebServerEventHandler::onRequestCompleted(WebRequestEvent&) { return true; }

bool WebServerEventHandler::handleRequest(WebRequestEvent& request, const std::string& type) {
    const unsigned long id = request.getRequestIndentifier().getValue();
    std::unique_ptr<WebServerEvent> event(
        new TrackedWebServerEvent(type, request, [this, id] { failRequest(id); }));

    // Entered before the push, so an answer posted at once, in this thread or another,
    // finds its waiter.
    Waiter waiter;
    waiter.thread = std::this_thread::get_id();
    size_t pooled = 0;
    bool closing = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Read under the same lock that enters the waiter: once releaseWaitingRequests has set
        // closing_, the map can only shrink and its wait can end.
        closing = closing_;
        if (!closing) {
            // The high mark before this request: the first logs 0, a second one overlapping it
            // logs 1 and raises the mark to 2.
            pooled = mostWaiting_;
            waiting_[id] = &waiter;
            mostWaiting_ = std::max(mostWaiting_, waiting_.size());
        }
    }
    if (closing) {
        request.getConnection().outText(UNAVAILABLE);
        return true;
    }
    // Whatever happens from here on, the request leaves the map before its waiter goes.
    struct Leave {
        WebServerEventHandler& handler;
        unsigned long id;
        // Runs after reply has returned, so on the normal path an identifier gone from the map
        // means that its answer has been written; releaseWaitingRequests relies on this.
        ~Leave() { handler.leave(id); }
    } leave{*this, id};
    // Logged once the lock is let go: other requests never wait for the log file.
    Pexo::Logger::instance().log(3, POOL_TAG, " OBJECT size " + std::to_string(pooled));
    if (traffic())
        Pexo::Logger::instance().log(1, TAG + "handleRequest", " INSERT  CONN=" + std::to_string(id));

    // The lock must be free here: a listener may answer within this call, and execute locks mutex_
    // itself. The manager is not null, as onIncomingRequest checks it before both calls.
    getEventManager()->pushEvent(event.release());
    Answer answer;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // The flag, not the notification, ends the wait: it covers an answer that came before the
        // wait began as well as a wake-up without cause.
        waiter.cond.wait(lock, [&] { return waiter.woken; });
        answer = waiter.answer;
        closing = closing_;
    }
    return reply(request, answer, closing);
}

void WebServerEventHandler::leave(unsigned long id) {
    std::lock_guard<std::mutex> lock(mutex_);
    waiting_.erase(id);
    if (closing_) drained_.notify_all();
}

bool WebServerEventHandler::reply(WebRequestEvent& request, const Answer& answer, bool closing) {
    if (!answer.given()) {
        // Woken by the shutdown before its answer came: a defined answer, not an empty one.
        if (!closing) return false;
        request.getConnection().outText(UNAVAILABLE);
        return true;
    }
    // mutex_ is not held here, so making a deferred text does not hold up other requests; made
    // keeps the string alive for the reference taken from it.
    const std::shared_ptr<const std::string> made = answer.text->text();
    const std::string& text = *made;

    const WebRequestInfo& info = request.getRequestInfo();
    // Stays in use for a JSONP request whose callback name is not valid.
    std::string head = PLAIN_HEADER;
    std::string tail;
    if (info.isJSONP()) {
        std::string callback = info.getParam("callback", CALLBACK_LIMIT);
        if (isValidCallback(callback)) {
            // Callback cb and text {"a":1} give cb([{"a":1},]); the trailing comma adds no element
            // to a JavaScript array.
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
        // Up to 65536 bytes of text go this way; from 65537 on the pieces follow one another, each
        // only if the one before went out.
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
    // With false, a later answer replaces an earlier one as long as the request has not taken its
    // own yet.
    if (answerWaiting(id, answer, false)) return;
    answer.text->text();  // made all the same: its maker logs it
    Pexo::Logger::instance().log(5, TAG + "execute", ">>>>>>WARNING: Connection not found!!!!");
}

bool WebServerEventHandler::answerWaiting(unsigned long id, const Answer& answer, bool onlyFirst) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = waiting_.find(id);
    if (it == waiting_.end()) return false;
    // Points into another thread's stack; valid under the lock, because that thread must take it
    // in leave before its waiter goes.
    Waiter& waiter = *it->second;
    // A listener that answers and then throws keeps its answer; an empty one does not count as
    // given, so the error document replaces it.
    if (!onlyFirst || !waiter.answer.given()) waiter.answer = answer;
    waiter.woken = true;
    // Under the lock: once it is let go, the waiter may leave and take its condition along.
    waiter.cond.notify_one();
    return true;
}

void WebServerEventHandler::failRequest(unsigned long id) {
    // Kept only when the listener had not answered.
    answerWaiting(id, Answer{std::make_shared<const WebAnswer>(FAILED_DOCUMENT, false)}, true);
}

void WebServerEventHandler::releaseWaitingRequests() {
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(mutex_);
    closing_ = true;
    for (auto& waiting : waiting_) {
        // The answer is left alone, so one that has just arrived is still written instead of the
        // 503.
        waiting.second->woken = true;
        waiting.second->cond.notify_one();
    }
    // Each woken request writes its answer and leaves; every write is bounded by the web
    // server's time-out. A request of this very thread (a listener that shuts the service
    // down from inside a command) cannot be waited for.
    drained_.wait(lock, [&] {
        // True at once for an empty map. The wait lets go of mutex_, which the woken requests need
        // to leave: with request 7 of this thread and 8 of another, it ends when 8 has left.
        // Request 7 later finds woken already set and does not sleep.
        return std::all_of(waiting_.begin(), waiting_.end(),
                           [&](const auto& waiting) { return waiting.second->thread == self; });
    });
}

void WebServerEventHandler::developerTrace(const WebRequestInfo& info) const {
    long sequence = Drovane::logSequence();
    if (sequence == 0) return;
    std::FILE* file = Drovane::logDeveloper();
    if (!file) return;
    std::string query = Ruvel::SecretMask::maskQuery(info.getQuery());
    std::fprintf(file, "+++ %ld %s %s %s\n", sequence, info.getMethod().c_str(),
                 info.getUri().c_str(), query.c_str());
    // Flushed per request, so the line is not lost in the buffer if the program ends abruptly; the
    // file stays open.
    std::fflush(file);
}
