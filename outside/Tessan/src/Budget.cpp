#include "Tessan/Budget.h"

#include <malloc.h>

#include <algorithm>

#include "Ruvel/JsonText.h"

namespace Tessan {

namespace {
constexpr std::chrono::milliseconds CANCEL_CHECK{100};
// A document of about a megabyte and more.
constexpr size_t TRIM_ABOVE = 16u * 1024u * 1024u;
}  // namespace

Budget::Lease& Budget::Lease::operator=(Lease&& other) noexcept {
    if (this != &other) {
        reset();
        budget_ = other.budget_;
        amount_ = other.amount_;
        waited_ = other.waited_;
        other.budget_ = nullptr;
        other.amount_ = 0;
    }
    return *this;
}

void Budget::Lease::reset() {
    if (budget_) budget_->give(amount_);
    budget_ = nullptr;
    amount_ = 0;
}

Budget& Budget::documents() {
    static Budget budget(DOCUMENT_BYTES, TRIM_ABOVE);
    return budget;
}

size_t Budget::documentShare(size_t length, size_t copies) {
    if (length <= SMALL_DOCUMENT) return 0;
    return copies * length + Ruvel::maxJsonTree(length);
}

Budget::Budget(size_t total, size_t trimAbove) : total_(total), trimAbove_(trimAbove) {}

Budget::Lease Budget::tryTake(size_t amount) {
    if (amount == 0) return Lease(this, 0, false);
    amount = std::min(amount, total_);
    std::lock_guard<std::mutex> lock(mutex_);
    if (!queue_.empty() || used_ + amount > total_) return Lease();
    used_ += amount;
    return Lease(this, amount, false);
}

Budget::Lease Budget::take(size_t amount, const std::function<bool()>& cancelled) {
    if (amount == 0) return Lease(this, 0, false);
    amount = std::min(amount, total_);
    std::unique_lock<std::mutex> lock(mutex_);
    if (queue_.empty() && used_ + amount <= total_) {
        used_ += amount;
        return Lease(this, amount, false);
    }
    const auto ticket = queue_.insert(queue_.end(), amount);
    for (;;) {
        if (queue_.begin() == ticket && used_ + amount <= total_) break;
        freed_.wait_for(lock, CANCEL_CHECK);
        // Asked without the lock: the caller's test may take locks of its own.
        lock.unlock();
        const bool stop = cancelled && cancelled();
        lock.lock();
        if (stop) {
            queue_.erase(ticket);
            freed_.notify_all();  // the next in line may fit now
            return Lease();
        }
    }
    queue_.erase(ticket);
    used_ += amount;
    freed_.notify_all();  // the next in line may fit beside this one
    return Lease(this, amount, true);
}

size_t Budget::inUse() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return used_;
}

size_t Budget::waiting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
}

void Budget::give(size_t amount) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        used_ -= amount;
    }
    freed_.notify_all();
    if (amount >= trimAbove_) ::malloc_trim(0);
}

}  // namespace Tessan
