/*
 * Opens a list of files ahead of the reader on a background thread and hands them over in list
 * order. run() fills ready_ and next() empties it, both under mutex_; taken_ wakes the producer
 * and arrived_ the consumer.
 */
#include "Common/KordoPluginSourceQueue.h"

#include <utility>

namespace KordoPlugin {

// The thread starts inside the initialiser list, so thread_ must be declared after the members
// that run() uses.
SourceQueue::SourceQueue(FolderCache& cache, std::vector<std::string> paths)
    : cache_(cache), paths_(std::move(paths)), thread_([this] { run(); }) {}

SourceQueue::~SourceQueue() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    taken_.notify_one();
    thread_.join();
}

void SourceQueue::run() {
    for (const std::string& path : paths_) {
        Source source;
        try {
            source.stream = std::make_unique<Gondal::Win32FileStream64>();
            source.size = cache_.open(*source.stream, path);
        } catch (...) {
            // The error travels in the queue, so next() throws it at this file's turn.
            source.stream.reset();
            source.error = std::current_exception();
        }
        std::unique_lock<std::mutex> lock(mutex_);
        if (ready_.size() >= AHEAD) taken_.wait(lock, [this] { return stop_ || ready_.size() <= AHEAD / 2; });
        if (stop_) return;
        ready_.push_back(std::move(source));
        if (ready_.size() == 1) arrived_.notify_one();
    }
}

// Call at most once per path: a further call would wait for ever.
SourceQueue::Source SourceQueue::next() {
    std::unique_lock<std::mutex> lock(mutex_);
    arrived_.wait(lock, [this] { return !ready_.empty(); });
    Source source = std::move(ready_.front());
    ready_.pop_front();
    if (ready_.size() == AHEAD / 2) taken_.notify_one();
    lock.unlock();
    if (source.error) std::rethrow_exception(source.error);
    return source;
}

}  // namespace KordoPlugin
