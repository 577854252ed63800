/*
 * Runs a function on its own thread, which can be started again once the function has ended.
 * threadMutex_ guards the thread handle, while running_ and finished_ carry the end of the body to
 * start and join. Exceptions from the body are logged at level 6 and go no further, since one
 * leaving a std::thread ends the process.
 */
#include "Gondal/Thread_T.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <utility>

#include "Gondal/Exception.h"
#include "Pexo/Logger.h"

namespace Gondal {

Thread_T::Thread_T(std::function<void()> body) : body_(std::move(body)) {}

Thread_T::~Thread_T() {
    std::lock_guard<std::mutex> lock(threadMutex_);
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
        else thread_.join();
    }
}

void Thread_T::start() {
    std::lock_guard<std::mutex> lock(threadMutex_);
    if (running_ || thread_.joinable()) {
        if (running_) GONDAL_THROW(ThreadException, "Thread already running");
        // A body that has ended still leaves its thread joinable, and assigning over a joinable
        // std::thread would terminate the process.
        thread_.join();
    }
    // Cleared before the new thread exists, so that join cannot take the previous run's signal for
    // this one's.
    finished_.reset();
    running_ = true;
    thread_ = std::thread([this] {
        try {
            body_();
        } catch (const Exception& e) {
            Pexo::Logger::instance().log(6, "Gondal::Thread_T::run", e.getDescription());
        } catch (const std::exception& e) {
            Pexo::Logger::instance().log(6, "Gondal::Thread_T::run", e.what());
        } catch (...) {
            Pexo::Logger::instance().log(6, "Gondal::Thread_T::run", "Unknown exception");
        }
        running_ = false;
        finished_.signal();
    });
}

bool Thread_T::join(unsigned long timeoutMs) {
    {
        std::lock_guard<std::mutex> lock(threadMutex_);
        if (!thread_.joinable()) return true;
        // A thread waiting for its own end would never see it.
        if (thread_.get_id() == std::this_thread::get_id()) return false;
    }
    // Waits without the mutex, so other callers are not held up; hence joinable is checked again
    // below, as another join may have finished first.
    if (!finished_.wait(timeoutMs)) return false;
    std::lock_guard<std::mutex> lock(threadMutex_);
    if (thread_.joinable()) thread_.join();
    return true;
}

void Thread_T::sleep(unsigned long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

unsigned long Thread_T::self() { return static_cast<unsigned long>(::syscall(SYS_gettid)); }

}  // namespace Gondal
