#include "Common/KordoPluginParkedThread.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "Gondal/Exception.h"
#include "Pexo/Logger.h"

namespace KordoPlugin {

struct ParkedThread::Shared {
    explicit Shared(std::function<void()> b) : body(std::move(b)) {}
    const std::function<void()> body;
    std::mutex mutex;
    std::condition_variable wake;   // a run was asked for, or the end
    std::condition_variable ended;  // a run has ended
    bool runAsked = false;
    bool running = false;  // from start() until the body has returned
    bool quit = false;
    std::thread thread;  // created by the first start()
    std::thread::id id;
};

ParkedThread::ParkedThread(std::function<void()> body)
    : shared_(std::make_shared<Shared>(std::move(body))) {}

ParkedThread::~ParkedThread() {
    std::unique_lock<std::mutex> lock(shared_->mutex);
    shared_->quit = true;
    shared_->wake.notify_one();
    if (!shared_->thread.joinable()) return;
    if (shared_->id == std::this_thread::get_id()) {
        shared_->thread.detach();
        return;
    }
    std::thread thread = std::move(shared_->thread);
    lock.unlock();
    thread.join();
}

void ParkedThread::start() {
    // The run may end and destroy this object before the wake-up below: it goes through a
    // copy that keeps the shared part alive.
    const std::shared_ptr<Shared> shared = shared_;
    {
        std::lock_guard<std::mutex> lock(shared->mutex);
        if (shared->running) GONDAL_THROW(Gondal::ThreadException, "Thread already running");
        if (!shared->thread.joinable()) {
            shared->thread = std::thread(&ParkedThread::loop, shared);
            shared->id = shared->thread.get_id();
        }
        shared->running = true;
        shared->runAsked = true;
    }
    // Woken after the lock is given back, so that it does not wait for it at once.
    shared->wake.notify_one();
}

bool ParkedThread::join(unsigned long timeoutMs) {
    std::unique_lock<std::mutex> lock(shared_->mutex);
    if (!shared_->running) return true;
    if (shared_->id == std::this_thread::get_id()) return false;
    const auto ended = [this] { return !shared_->running; };
    if (timeoutMs == Gondal::INFINITE_WAIT) {
        shared_->ended.wait(lock, ended);
        return true;
    }
    return shared_->ended.wait_for(lock, std::chrono::milliseconds(timeoutMs), ended);
}

bool ParkedThread::isRunning() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->running;
}

void ParkedThread::loop(const std::shared_ptr<Shared>& shared) {
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(shared->mutex);
            shared->wake.wait(lock, [&] { return shared->runAsked || shared->quit; });
            if (!shared->runAsked) return;
            shared->runAsked = false;
        }
        try {
            shared->body();
        } catch (const Gondal::Exception& e) {
            Pexo::Logger::instance().log(6, "KordoPlugin::ParkedThread::run", e.getDescription());
        } catch (const std::exception& e) {
            Pexo::Logger::instance().log(6, "KordoPlugin::ParkedThread::run", e.what());
        } catch (...) {
            Pexo::Logger::instance().log(6, "KordoPlugin::ParkedThread::run", "Unknown exception");
        }
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->running = false;
        shared->ended.notify_all();
    }
}

}  // namespace KordoPlugin
