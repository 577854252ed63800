// One lane per chart: the jobs of one product code run one after the other, in the order
// they were given (high-priority ones ahead of the others), each lane on a thread of its
// own, so that a chart waiting for its release holds up only later work on that chart.
// Used by the simulated store: run() on the store's worker thread, stop() at shutdown.
#pragma once
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Drovane {

class ChartLanes {
public:
    using Job = std::function<void()>;

    ChartLanes() = default;
    ~ChartLanes();  // stop()
    ChartLanes(const ChartLanes&) = delete;
    ChartLanes& operator=(const ChartLanes&) = delete;

    // Queues job on the lane of code; dropped after stop().
    void run(const std::string& code, Job job, bool highPriority = false);
    // Drops queued jobs and waits for running ones to end (the caller makes them end).
    void stop();

private:
    struct Lane {
        std::deque<Job> jobs;
        std::thread thread;
        bool running = false;  // its thread is serving jobs
    };
    void body(Lane& lane);

    std::mutex mutex_;  // lanes_, stopped_
    std::map<std::string, Lane> lanes_;  // node-based: a Lane never moves
    bool stopped_ = false;
};

}  // namespace Drovane
