/*
 * run() puts a job into the lane of its chart code and starts a thread if none is serving that
 * lane; body() takes jobs from the front until the lane is empty, then ends. One mutex guards
 * lanes and stop flag and is free while a job runs. After stop() no lane starts again.
 */
#include "ChartLanes.h"

#include <exception>

#include "Pexo/Logger.h"

namespace Drovane {

ChartLanes::~ChartLanes() { stop(); }

void ChartLanes::run(const std::string& code, Job job, bool highPriority) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return;
    Lane& lane = lanes_[code];
    if (highPriority) lane.jobs.push_front(std::move(job));
    else lane.jobs.push_back(std::move(job));
    if (lane.running) return;
    // A thread that found its lane empty has left it and only returns.
    if (lane.thread.joinable()) lane.thread.join();
    lane.running = true;
    lane.thread = std::thread(&ChartLanes::body, this, std::ref(lane));
}

void ChartLanes::body(Lane& lane) {
    for (;;) {
        Job job;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The empty test and running change under one lock, so run() either adds its job in
            // time or starts a new thread.
            if (lane.jobs.empty() || stopped_) {
                lane.running = false;
                return;
            }
            job = std::move(lane.jobs.front());
            lane.jobs.pop_front();
        }
        try {
            job();
        } catch (const std::exception& e) {
            Pexo::Logger::instance().log(6, "Drovane::Store", std::string("Chart job failed: ") + e.what());
        }
    }
}

void ChartLanes::stop() {
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
        for (auto& entry : lanes_) {
            entry.second.jobs.clear();
            if (entry.second.thread.joinable()) threads.push_back(std::move(entry.second.thread));
        }
    }
    // Joined without the lock, which body() needs to see stopped_.
    for (std::thread& thread : threads) thread.join();
}

}  // namespace Drovane
