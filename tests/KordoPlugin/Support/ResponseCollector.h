// Collects copies of the responses the hub delivers to it, for the tests that load the
// built plug-in. Listens on the hub's delivery thread; the test thread waits on it.
#pragma once
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Kavel/Event.h"
#include "Kavel/EventListener.h"

namespace KordoTest {

class ResponseCollector : public Kavel::EventListener {
public:
    explicit ResponseCollector(const std::string& name = "Collector")
        : Kavel::EventListener(name) {}
    void execute(Kavel::Event& event) override {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.emplace_back(event.clone());
        cond_.notify_all();
    }
    // The first event of that type, taken out, waiting up to seconds for it.
    template <class T>
    std::unique_ptr<T> waitFor(const std::string& type, int seconds = 30) {
        std::unique_lock<std::mutex> lock(mutex_);
        std::unique_ptr<T> found;
        cond_.wait_for(lock, std::chrono::seconds(seconds), [&] {
            for (auto it = events_.begin(); it != events_.end(); ++it) {
                if ((*it)->getType() == type) {
                    found.reset(dynamic_cast<T*>(it->release()));
                    events_.erase(it);
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    std::vector<std::unique_ptr<Kavel::Event>> events_;
};

}  // namespace KordoTest
