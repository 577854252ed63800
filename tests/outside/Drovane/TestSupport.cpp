/*
 * Gathers events from whichever threads deliver them and lets a test wait for them, with one mutex
 * guarding the shared list. The folder and environment helpers undo in their destructors what
 * their constructors did.
 */
#include "TestSupport.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

namespace DrovaneTest {

void Recorder::execute(Kavel::Event& event) {
    auto* response = dynamic_cast<Drovane::Response*>(&event);
    // Built before the lock is taken, so the inspector may call count() without a deadlock.
    Received r{event.getType(), event.getID().getValue(),
               response ? response->getResult().getError().getCode() : std::string(),
               std::this_thread::get_id(), (response && inspect_) ? inspect_(*response) : std::string()};
    {
        std::lock_guard<std::mutex> lock(mutex_);
        received_.push_back(r);
    }
    cond_.notify_all();
}

bool Recorder::waitFor(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The count covers everything since construction, so waitFor(2) returns at once if two have
    // already arrived.
    return cond_.wait_for(lock, timeout, [&] { return received_.size() >= count; });
}

std::vector<Received> Recorder::received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

std::size_t Recorder::count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_.size();
}

TempFolder::TempFolder() {
    std::string pattern = "/tmp/drovane-test-XXXXXX";
    // mkdtemp fills in the X's in place. On failure path_ stays empty and the destructor removes
    // nothing.
    if (::mkdtemp(&pattern[0])) path_ = pattern;
}

TempFolder::~TempFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
    const char* old = std::getenv(name);
    // Tells an unset variable from an empty one.
    had_ = old != nullptr;
    if (had_) old_ = old;
    ::setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
    if (had_) ::setenv(name_.c_str(), old_.c_str(), 1);
    else ::unsetenv(name_.c_str());
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace DrovaneTest
