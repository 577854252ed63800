// A pool of reusable objects (the web front's wait events). It owns every object it ever
// made and never shrinks. Not locked: its owner guards it with a lock of its own.
#pragma once
#include <set>
#include <string>

#include "Pexo/Logger.h"

template <class T>
class ObjectPool_T {
public:
    explicit ObjectPool_T(std::string logTag) : logTag_(std::move(logTag)) {}
    ~ObjectPool_T() {
        for (T* object : free_) delete object;
        for (T* object : inUse_) delete object;
    }
    ObjectPool_T(const ObjectPool_T&) = delete;
    ObjectPool_T& operator=(const ObjectPool_T&) = delete;

    // A free object (the one with the lowest address) or a new one, reset, now in use.
    T* allocate() {
        logAllocation(size());
        return take();
    }
    // allocate in two steps, so that an owner can log after letting its lock go: the line
    // allocate writes, for a pool that held pooled objects before the allocation ...
    void logAllocation(size_t pooled) const {
        Pexo::Logger::instance().log(3, logTag_, " OBJECT size " + std::to_string(pooled));
    }
    // ... and the allocation itself, without a log line.
    T* take() {
        T* object;
        if (free_.empty()) {
            object = new T();
        } else {
            object = *free_.begin();
            free_.erase(free_.begin());
        }
        try {
            object->reset();
            inUse_.insert(object);
        } catch (...) {
            free_.insert(object);
            throw;
        }
        return object;
    }

    // Back to the free set; an object that is not in use is ignored.
    void release(T* object) {
        if (inUse_.erase(object) != 0) free_.insert(object);
    }

    size_t size() const { return free_.size() + inUse_.size(); }
    size_t inUse() const { return inUse_.size(); }

private:
    std::string logTag_;
    std::set<T*> free_;
    std::set<T*> inUse_;
};
