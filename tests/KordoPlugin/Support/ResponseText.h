// One line of text per card-operation response, so tests compare whole response orders:
// "WriteCardInit 100 copying", "WriteCardProgress 100 <card path> copying",
// "WriteCard success", "VerifyCard verify_mismatch Verify mismatch". Shared by the
// card-reader and programmer handler tests, run directly or through the loaded plug-in.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Kavel/Event.h"
#include "Kavel/EventListener.h"

namespace KordoTest {

std::string describeResponse(const Kavel::Event& event);

// Every response tag of the six card-reader operations, and CancelOperation.
extern const char* const CARD_RESPONSE_TAGS[15];

// Keeps every response it is given, as a line and as a copy. Called on the handler's
// thread (or the cancelling thread); read on the test's thread.
class ResponseRecorder : public Kavel::EventListener {
public:
    ResponseRecorder();
    void execute(Kavel::Event& event) override;

    // Waits (up to 60 s) until count responses of type tag have arrived.
    bool waitFor(const std::string& tag, std::size_t count = 1);
    // How many responses of type tag have arrived so far.
    std::size_t count(const std::string& tag);
    std::vector<std::string> lines();
    // The last recorded response of type T, or null.
    template <class T>
    std::unique_ptr<T> last() {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
            if (auto* found = dynamic_cast<T*>(it->get())) return std::unique_ptr<T>(found->clone());
        }
        return nullptr;
    }
    void clear();
    // Runs on the handler's thread right after a response has been recorded. Setting another
    // (or none) waits for a call of the earlier one that is under way.
    void setHook(std::function<void(const Kavel::Event&)> hook);

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<std::string> lines_;
    std::vector<std::unique_ptr<Kavel::Event>> events_;
    std::function<void(const Kavel::Event&)> hook_;
    int hooksRunning_ = 0;
    std::condition_variable hookDone_;
};

}  // namespace KordoTest
