// The web front: turns each browser command into a WebServerEvent on the application's
// event manager, blocks the web server's worker thread until a WebResponseEvent with the
// same identifier arrives, and writes that answer back as JSONP or plain text. Other
// requests are left to the web server, which serves the document root.
//
// Owned by Root and registered with the web server for its whole life. onIncomingRequest
// runs on the web server's worker threads; execute on whatever thread posts an answer.
// Refused at once: a request not addressed to the web front itself or a command that does
// not come from its own pages (403), a command no listener is bound to (404), and, after
// releaseWaitingRequests, any further command (503). A command still waiting when the
// service shuts down gets its answer if it has arrived, else 503, before the web server
// stops (civetweb writes nothing once it is stopping).
#pragma once
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "Ruvel/WebServer/WebEventHandler.h"
#include "Ruvel/WebServer/WebServer.h"
#include "core/BaseEventListener.h"
#include "servers/WebResponseEvent.h"

class WebServerEventHandler : public Ruvel::WebServer::WebEventHandler, public BaseEventListener {
public:
    static const char JSONP_HEADER[];
    static const char PLAIN_HEADER[];

    // Registers itself with the web server (not owned).
    explicit WebServerEventHandler(Ruvel::WebServer::WebServer* server);
    ~WebServerEventHandler() override;

    bool onIncomingRequest(Ruvel::WebServer::WebRequestEvent& request,
                           Ruvel::WebServer::WebConnection& connection) override;
    bool onRequestCompleted(Ruvel::WebServer::WebRequestEvent& request) override;

    // Takes a WebResponseEvent; other events are ignored.
    void execute(Kavel::Event& event) override;

    // Refuses later commands, wakes every waiting request and returns once each has written
    // its answer: the one that has arrived, or 503 when none has. Call it before the web
    // server stops. Called on a request's own worker thread, it does not wait for that one.
    void releaseWaitingRequests();

    // A callback name that may be echoed into a script: letters, digits, "_", "$", ".",
    // not empty, not starting with a digit or ".".
    static bool isValidCallback(const std::string& name);

    // Requests waiting for their answer right now.
    size_t getWaitingCount() const;

private:
    // An answer shared with its WebResponseEvent (not copied; a deferred one is made by the
    // request's own thread when it writes it).
    struct Answer {
        std::shared_ptr<const WebAnswer> text;
        bool given() const { return text && !text->isEmpty(); }
    };
    // One waiting request, on its worker's stack; its fields are guarded by mutex_.
    struct Waiter {
        std::thread::id thread;  // the worker that waits
        Answer answer;
        bool woken = false;  // answered, or released by the shutdown
        std::condition_variable cond;
    };

    // Pushes the event, waits for the answer and writes it; true when an answer was written.
    bool handleRequest(Ruvel::WebServer::WebRequestEvent& request, const std::string& type);
    // closing: the shutdown had begun when the request woke.
    bool reply(Ruvel::WebServer::WebRequestEvent& request, const Answer& answer, bool closing);
    // The request id leaves the waiting map (after its answer is written).
    void leave(unsigned long id);
    // Writes head, text and tail as one answer.
    static void writeAnswer(Ruvel::WebServer::WebConnection& connection, const std::string& head,
                            const std::string& text, const std::string& tail);
    static constexpr size_t SINGLE_WRITE = 64 * 1024;
    // Hands answer to the request id waits for and wakes it; with onlyFirst, only when it has
    // none yet. False when no request waits for id.
    bool answerWaiting(unsigned long id, const Answer& answer, bool onlyFirst);
    // A listener threw while handling the request: answer it with an error document unless
    // an answer is there already.
    void failRequest(unsigned long id);
    void developerTrace(const Ruvel::WebServer::WebRequestInfo& info) const;
    unsigned listeningPort() const;

    Ruvel::WebServer::WebServer* server_;
    mutable std::mutex mutex_;  // waiting_, mostWaiting_, closing_ and every Waiter
    std::unordered_map<unsigned long, Waiter*> waiting_;  // by request identifier
    size_t mostWaiting_ = 0;  // most requests that ever waited at once (the log's " OBJECT size")
    bool closing_ = false;
    // Notified when a request leaves after releaseWaitingRequests; that waits on it.
    std::condition_variable drained_;
};
