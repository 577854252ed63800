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
#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <string>
#include <unordered_map>

#include "Ruvel/WebServer/WebEventHandler.h"
#include "Ruvel/WebServer/WebServer.h"
#include "core/BaseEventListener.h"
#include "servers/ObjectPool_T.h"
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

    // Requests waiting for their answer right now; wait events ever made.
    size_t getWaitingCount() const { return waiting_; }
    size_t getPoolSize() const;

private:
    // An answer shared with its WebResponseEvent (not copied; a deferred one is made by the
    // request's own thread when it writes it).
    struct Answer {
        std::shared_ptr<const WebAnswer> text;
        bool given() const { return text && !text->isEmpty(); }
    };
    // One request's wait and its answer, taken from the pool for one request. An answer
    // for another request (one that has left, its slot handed to the next) is refused, so
    // an answer is handed over and its waiter woken without the pending map's lock.
    class WaitSlot {
    public:
        void reset();  // free for the next request
        void assign(unsigned long id);
        // Keeps the answer and wakes the waiter; with onlyFirst, only when no answer was
        // given yet. False when the slot no longer serves id.
        bool answer(unsigned long id, const Answer& answer, bool onlyFirst = false);
        void wake();  // wakes the waiter without an answer (shutdown)
        void wait();  // until answered or woken
        Answer current() const;

    private:
        mutable std::mutex mutex_;
        std::condition_variable woken_;
        bool assigned_ = false;
        unsigned long id_ = 0;
        bool signalled_ = false;
        Answer answer_;
    };
    // The request a web-server thread is pushing: an answer posted on that same thread (a
    // listener that answers at once) is kept here and needs neither map nor wait.
    struct LocalAnswer {
        const WebServerEventHandler* owner;
        unsigned long id;
        WaitSlot* slot;
        Answer answer;
    };

    // Pushes the event, waits for the answer and writes it; true when an answer was written.
    bool handleRequest(Ruvel::WebServer::WebRequestEvent& request, const std::string& type);
    // local: the answer that came on the pushing thread, if any.
    bool reply(Ruvel::WebServer::WebRequestEvent& request, const LocalAnswer& local);
    // The LocalAnswer of id when the calling thread is pushing that request; null otherwise.
    LocalAnswer* localAnswerOf(unsigned long id) const;
    // Writes head, text and tail as one answer.
    static void writeAnswer(Ruvel::WebServer::WebConnection& connection, const std::string& head,
                            const std::string& text, const std::string& tail);
    static constexpr size_t SINGLE_WRITE = 64 * 1024;
    // Ends one request's wait: it leaves the pending map and its slot goes back to the pool.
    void endWait(unsigned long id, WaitSlot* slot);
    // A listener threw while handling the request: answer it with an error document unless
    // an answer is there already.
    void failRequest(unsigned long id);
    void developerTrace(const Ruvel::WebServer::WebRequestInfo& info) const;
    unsigned listeningPort() const;

    // The waiting requests, spread over shards by identifier so that an answer's look-up
    // seldom waits for the lock of a request arriving or leaving. Locks: a shard's, then
    // the pool's; several shards only in index order.
    struct PendingShard {
        std::mutex mutex;
        std::unordered_map<unsigned long, WaitSlot*> slots;
    };
    static constexpr size_t SHARDS = 16;
    PendingShard& shardOf(unsigned long id) { return shards_[id % SHARDS]; }
    // The slot waiting for id, or null.
    WaitSlot* findWaiting(unsigned long id);

    Ruvel::WebServer::WebServer* server_;
    mutable std::mutex poolMutex_;
    ObjectPool_T<WaitSlot> pool_;
    std::array<PendingShard, SHARDS> shards_;
    std::atomic<size_t> waiting_{0};
    std::atomic<bool> closing_{false};  // set with every shard's lock held
    // Notified whenever a request leaves pending_; releaseWaitingRequests waits on it.
    std::mutex drainMutex_;
    std::condition_variable drained_;
};
