/*
 * Turns each response event into one line of text and keeps that line, with a copy of the event,
 * for the test's thread. execute() stores both under the mutex, wakes waiters through arrived_,
 * and then calls the hook with the mutex released. hooksRunning_ carries the number of hook calls
 * under way from execute() to setHook(), which swaps the hook only when that number is zero.
 */
#include "ResponseText.h"

#include <chrono>

#include "Drovane/Responses.h"

namespace KordoTest {

const char* const CARD_RESPONSE_TAGS[15] = {
    "WriteCardInit",    "WriteCardProgress",    "WriteCard",    "VerifyCardInit",
    "VerifyCardProgress", "VerifyCard",         "ChecksumCardInit", "ChecksumCardProgress",
    "ChecksumCard",     "EraseCardInit",        "EraseCardProgress", "EraseCard",
    "ReadFilesFromCard", "CardInfo",            "CancelOperation"};

namespace {

// An error without a description gives its code alone, so the line has no trailing blank.
std::string errorText(const Drovane::Error& error) {
    return error.getDescr().empty() ? error.getCode() : error.getCode() + " " + error.getDescr();
}

// Leaves line untouched when the event is neither type, so describeResponse() can chain the calls
// with || on one string.
template <class Init, class Progress>
bool describeTrio(const Kavel::Event& event, std::string& line) {
    if (auto* init = dynamic_cast<const Init*>(&event)) {
        line = event.getType() + " " + std::to_string(init->getTotalBytes()) + " " + init->getStatus();
        return true;
    }
    if (auto* progress = dynamic_cast<const Progress*>(&event)) {
        line = event.getType() + " " + std::to_string(progress->getBytes()) + " " +
               progress->getCurrentItem() + " " + progress->getStatus();
        return true;
    }
    return false;
}

}  // namespace

std::string describeResponse(const Kavel::Event& event) {
    using namespace Drovane::Responses;
    std::string line;
    if (describeTrio<WriteCardInit, WriteCardProgress>(event, line) ||
        describeTrio<VerifyCardInit, VerifyCardProgress>(event, line) ||
        describeTrio<ChecksumCardInit, ChecksumCardProgress>(event, line) ||
        describeTrio<EraseCardInit, EraseCardProgress>(event, line)) {
        return line;
    }
    // Tried after the init and progress types, so those keep their byte counts and status even if
    // they are a Drovane::Response as well.
    if (auto* response = dynamic_cast<const Drovane::Response*>(&event)) {
        return event.getType() + " " + errorText(response->getError());
    }
    return event.getType();
}

ResponseRecorder::ResponseRecorder() : Kavel::EventListener("ResponseRecorder") {}

void ResponseRecorder::execute(Kavel::Event& event) {
    std::function<void(const Kavel::Event&)> hook;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(describeResponse(event));
        events_.emplace_back(event.clone());
        // Copied and counted in the same locked section: setHook() cannot get in between and miss
        // a call that is about to start.
        hook = hook_;
        if (hook) ++hooksRunning_;
    }
    arrived_.notify_all();
    if (!hook) return;
    // Runs without the mutex, so the hook may call count() or lines(), which lock it. It must not
    // call setHook(), which would wait for this very call to end.
    hook(event);
    std::lock_guard<std::mutex> lock(mutex_);
    --hooksRunning_;
    hookDone_.notify_all();
}

bool ResponseRecorder::waitFor(const std::string& tag, std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Only a guard against a hang: the longest runs (65 536 simulated exchanges) take
    // about a minute under a sanitizer on a busy machine; ctest's own limit is 300 s.
    return arrived_.wait_for(lock, std::chrono::seconds(240), [&] {
        // Counted afresh at each wake-up, so responses recorded before the wait began count too,
        // and those dropped by clear() do not.
        std::size_t seen = 0;
        for (const auto& event : events_) seen += event->getType() == tag;
        return seen >= count;
    });
}

std::size_t ResponseRecorder::count(const std::string& tag) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t seen = 0;
    for (const auto& event : events_) seen += event->getType() == tag;
    return seen;
}

std::vector<std::string> ResponseRecorder::lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

void ResponseRecorder::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
    events_.clear();
}

void ResponseRecorder::setHook(std::function<void(const Kavel::Event&)> hook) {
    std::unique_lock<std::mutex> lock(mutex_);
    // A waiter can see a response before its hook has run: the hook being replaced may still
    // be about to use what its test is done with.
    hookDone_.wait(lock, [this] { return hooksRunning_ == 0; });
    hook_ = std::move(hook);
}

}  // namespace KordoTest
