// The sources of one write, opened in their order by a thread of their own a few files
// ahead of the copy that takes them. The copy's thread then holds the file-access override
// for its whole run of calls on the card (raised once, and one set of rights for every
// copy it opens and names), while no source is ever opened with it: the queue's thread is
// started before the override is raised and never raises it.
// Made and used by one operation's thread; the cache it opens through belongs to the
// queue's thread until the queue is destroyed.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Common/KordoPluginFileUtils.h"
#include "Gondal/Win32FileStream64.h"

namespace KordoPlugin {

class SourceQueue {
public:
    // One source as the copy takes it: open with its size, or what its opening threw.
    struct Source {
        std::unique_ptr<Gondal::Win32FileStream64> stream;
        std::uint64_t size = 0;
        std::exception_ptr error;
    };

    // Starts opening paths through cache, in their order. Must be made on a thread that
    // does not hold the override: the queue's thread starts with that thread's rights.
    SourceQueue(FolderCache& cache, std::vector<std::string> paths);
    // Stops the queue's thread and waits for it; sources not taken are closed.
    ~SourceQueue();
    SourceQueue(const SourceQueue&) = delete;
    SourceQueue& operator=(const SourceQueue&) = delete;

    // The next source in the order of paths, waiting for it when it is not open yet;
    // rethrows what its opening threw. Called at most once per path.
    Source next();

private:
    void run();

    // Sources opened and not yet taken, at most AHEAD (descriptors the write holds beyond
    // its copies, so few); the thread goes on once the copy has taken half of them, so
    // that the two threads seldom wake each other.
    static constexpr std::size_t AHEAD = 8;
    FolderCache& cache_;
    const std::vector<std::string> paths_;
    std::mutex mutex_;  // guards ready_ and stop_
    std::condition_variable arrived_;  // a source is ready
    std::condition_variable taken_;    // the copy took ready_ down to half
    std::deque<Source> ready_;
    bool stop_ = false;
    std::thread thread_;  // last: started once everything it uses is made
};

}  // namespace KordoPlugin
