// An ordered map with a lock of its own: every operation holds the lock for its whole run, so
// any thread may call any operation. References returned by operator[] and at() stay valid
// only while no other thread can erase that entry; the lock is re-entrant, so a caller may
// hold lock() across several operations.
#pragma once
#include <cstddef>
#include <map>
#include <utility>
#include <vector>

#include "platform/Exception.h"
#include "platform/Mutex_T.h"
#include "platform/ScopedLock.h"

namespace Services {

template <class Key, class Value>
class LockedMap_T {
public:
    LockedMap_T() = default;
    virtual ~LockedMap_T() = default;
    LockedMap_T(const LockedMap_T&) = delete;
    LockedMap_T& operator=(const LockedMap_T&) = delete;

    // The value for key, inserted with its default when absent.
    Value& operator[](const Key& key) {
        ScopedLock lock(&mutex_);
        return map_[key];
    }

    // The value for key; throws Exceptions::KeyNotFound "Key not found" when absent.
    Value& at(const Key& key) {
        ScopedLock lock(&mutex_);
        auto it = map_.find(key);
        if (it == map_.end()) HELMO_THROW(Exceptions::KeyNotFound, "Key not found");
        return it->second;
    }

    // True when key is present; copies its value to *value when value is given.
    bool find(const Key& key, Value* value = nullptr) const {
        ScopedLock lock(&mutex_);
        auto it = map_.find(key);
        if (it == map_.end()) return false;
        if (value) *value = it->second;
        return true;
    }
    bool contains(const Key& key) const { return find(key); }

    // Sets key to value (replacing an older value).
    void set(const Key& key, const Value& value) {
        ScopedLock lock(&mutex_);
        map_[key] = value;
    }

    // Removes key; the number of entries removed (0 or 1).
    std::size_t erase(const Key& key) {
        ScopedLock lock(&mutex_);
        return map_.erase(key);
    }

    // Moves the value of key to *value and removes the entry; false when absent.
    bool take(const Key& key, Value* value) {
        ScopedLock lock(&mutex_);
        auto it = map_.find(key);
        if (it == map_.end()) return false;
        if (value) *value = std::move(it->second);
        map_.erase(it);
        return true;
    }

    std::size_t size() const {
        ScopedLock lock(&mutex_);
        return map_.size();
    }
    bool empty() const { return size() == 0; }
    void clear() {
        ScopedLock lock(&mutex_);
        map_.clear();
    }

    // Calls f(key, value&) for every entry in key order, under the lock. f must not block on
    // another thread that uses this map.
    template <class F>
    void forEach(F f) {
        ScopedLock lock(&mutex_);
        for (auto& entry : map_) f(entry.first, entry.second);
    }
    template <class F>
    void forEach(F f) const {
        ScopedLock lock(&mutex_);
        for (const auto& entry : map_) f(entry.first, entry.second);
    }

    std::vector<Key> keys() const {
        ScopedLock lock(&mutex_);
        std::vector<Key> result;
        for (const auto& entry : map_) result.push_back(entry.first);
        return result;
    }
    std::map<Key, Value> snapshot() const {
        ScopedLock lock(&mutex_);
        return map_;
    }

    // The map's own lock, for a caller that needs several operations as one.
    Mutex_T<>& getMutex() const { return mutex_; }

private:
    mutable Mutex_T<> mutex_;
    std::map<Key, Value> map_;  // guarded by mutex_
};

}  // namespace Services
