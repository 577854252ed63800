// What the handler benchmarks share: a listener that waits for an operation's final
// response, and the request listener the handlers answer through.
#pragma once
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>

#include "Common/RequestListener.h"
#include "Drovane/Response.h"
#include "Kavel/EventListener.h"

namespace BenchSupport {

// Waits for the final response of each operation: a response of one of the final types
// (every response when none is named).
class FinalWaiter : public Kavel::EventListener {
public:
    explicit FinalWaiter(std::set<std::string> finalTypes = {})
        : Kavel::EventListener("FinalWaiter"), finalTypes_(std::move(finalTypes)) {}
    void execute(Kavel::Event& event) override {
        if (!finalTypes_.empty() && finalTypes_.count(event.getType()) == 0) return;
        auto* response = dynamic_cast<Drovane::Response*>(&event);
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
        ok_ = response && response->getError().isSuccess();
        cond_.notify_all();
    }
    void reset() {
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = false;
    }
    bool wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        cond_.wait(lock, [this] { return done_; });
        return ok_;
    }

private:
    const std::set<std::string> finalTypes_;
    std::mutex mutex_;
    std::condition_variable cond_;
    bool done_ = false;
    bool ok_ = false;
};

class BenchListener : public Drovane::EventListeners::RequestListener {
public:
    explicit BenchListener(Kavel::PriorityEventManager* manager)
        : RequestListener("BenchListener", manager) {}
    void execute(Kavel::Event&) override {}
};

}  // namespace BenchSupport
