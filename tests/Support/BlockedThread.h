// Lets a test wait for the event "that thread now waits on a lock" instead of sleeping and
// hoping it got there: the thread's current system call, read from /proc, is a futex wait.
#pragma once
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <initializer_list>
#include <string>
#include <thread>

namespace TestSupport {

// The calling thread's id, for blockedOnFutex.
inline pid_t threadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Waits until thread tid of this process sits in one of the given system calls; false after
// limit. tid 0 means "not started yet" and is waited for too.
inline bool blockedIn(const std::atomic<pid_t>& tid, std::initializer_list<long> calls,
                      std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (const pid_t id = tid.load()) {
            std::ifstream in("/proc/self/task/" + std::to_string(id) + "/syscall");
            long number = -1;
            if (in >> number && std::find(calls.begin(), calls.end(), number) != calls.end())
                return true;
        }
        std::this_thread::yield();
    }
    return false;
}

// Waits until thread tid sits in a futex wait (a lock or an event it cannot take yet).
inline bool blockedOnFutex(const std::atomic<pid_t>& tid,
                           std::chrono::seconds limit = std::chrono::seconds(30)) {
    return blockedIn(tid, {SYS_futex}, limit);
}

}  // namespace TestSupport
