/*
 * Counts bytes against a fixed total, so that threads holding large texts stay within it together;
 * it allocates nothing itself. A lease adds to used_ when it is taken or grown, and give() takes
 * its whole amount off again when the lease is reset. Requests that do not fit wait in queue_ and
 * are served from the front, except that the holder of the reserve may pass them. mutex_ guards
 * these counts, and a caller of waitLocked() must charge used_ before it lets go of the lock.
 */
#include "Tessan/Budget.h"

#include <malloc.h>

#include <algorithm>

#include "Ruvel/JsonText.h"
#include "Tessan/Framing.h"

namespace Tessan {

namespace {
constexpr std::chrono::milliseconds CANCEL_CHECK{100};
// A document of 4 MiB of text and more (its text and its tree's allowance). After smaller
// ones the memory stays with malloc for the next: every page handed back is faulted in
// again, which took most of the time of a 2 MiB frame.
constexpr size_t TRIM_ABOVE = (4u << 20) + Ruvel::maxJsonTree(4u << 20);
}  // namespace

// The target gives back its own bytes first, and the source is left without a budget, so its
// reset() returns nothing and the bytes stay counted once. Without the self test, reset() would
// give away the very share being moved.
Budget::Lease& Budget::Lease::operator=(Lease&& other) noexcept {
    if (this != &other) {
        reset();
        budget_ = other.budget_;
        amount_ = other.amount_;
        waited_ = other.waited_;
        id_ = other.id_;
        other.budget_ = nullptr;
        other.amount_ = 0;
        other.id_ = 0;
    }
    return *this;
}

void Budget::Lease::reset() {
    if (budget_) budget_->give(amount_, id_);
    budget_ = nullptr;
    amount_ = 0;
    id_ = 0;
}

bool Budget::Lease::tryGrowTo(size_t amount) {
    if (!budget_) return false;
    // A request above the whole budget counts as the whole budget; uncapped, it could never fit
    // and would wait for ever.
    amount = std::min(amount, budget_->total_);
    if (amount <= amount_) return true;
    std::lock_guard<std::mutex> lock(budget_->mutex_);
    const size_t more = amount - amount_;
    // A share that could grow past a queue would starve those waiting in it. The holder of the
    // reserve may pass, since they wait for its bytes.
    const bool first = budget_->queue_.empty() || budget_->reserveHolder_ == id_;
    if (!first || !budget_->fitsLocked(id_, more)) return false;
    budget_->used_ += more;
    amount_ = amount;
    return true;
}

bool Budget::Lease::growTo(size_t amount, const std::function<bool()>& cancelled) {
    if (!budget_) return false;
    amount = std::min(amount, budget_->total_);
    if (amount <= amount_) return true;
    std::unique_lock<std::mutex> lock(budget_->mutex_);
    const size_t more = amount - amount_;
    bool waited = false;
    // On false the lease keeps the amount it had, and the caller still has to reset it.
    if (!budget_->waitLocked(lock, id_, more, cancelled, waited)) return false;
    budget_->used_ += more;
    amount_ = amount;
    waited_ = waited_ || waited;
    return true;
}

Budget& Budget::documents() {
    static Budget budget(DOCUMENT_BYTES, TRIM_ABOVE);
    return budget;
}

Budget& Budget::frames() {
    // With SIZE_MAX as the limit, giving back a frame's bytes does not trim the heap. The reserve
    // is one text of the largest size.
    static Budget budget(FRAME_BYTES, SIZE_MAX, Framing::MAX_TEXT_SIZE);
    return budget;
}

size_t Budget::documentShare(size_t length, size_t copies) {
    // A share of 0 is granted by take() at once, even when others queue.
    if (length <= SMALL_DOCUMENT) return 0;
    return copies * length + Ruvel::maxJsonTree(length);
}

Budget::Budget(size_t total, size_t trimAbove, size_t reserve)
    : total_(total), trimAbove_(trimAbove), reserve_(std::min(reserve, total)) {}

// With a total of 100, a reserve of 30 and 65 in use, 10 more are refused to an ordinary share (65
// + 10 + 30 = 105) but granted to the holder of the reserve (75).
bool Budget::fitsLocked(uint64_t id, size_t more) const {
    const size_t kept = (reserve_ == 0 || (id != 0 && id == reserveHolder_)) ? 0 : reserve_;
    return used_ + more + kept <= total_;
}

bool Budget::waitLocked(std::unique_lock<std::mutex>& lock, uint64_t id, size_t more,
                        const std::function<bool()>& cancelled, bool& waited) {
    // The share that holds the reserve never queues: the others wait for what it gives back.
    if ((queue_.empty() || id == reserveHolder_) && fitsLocked(id, more)) return true;
    waited = true;
    const auto ticket = queue_.insert(queue_.end(), more);
    for (;;) {
        if (queue_.begin() == ticket) {
            if (fitsLocked(id, more)) break;
            // Shares that each hold a part and wait for more could block one another for ever. The
            // front one may therefore use the reserve, which the others had to leave free, and so
            // can finish; the retry then tests it without the reserve.
            if (reserve_ != 0 && reserveHolder_ == 0) {
                reserveHolder_ = id;
                continue;
            }
        }
        // A cancel does not signal freed_, so it is looked for at least about every 100 ms. The
        // ticket stays queued meanwhile and keeps its place.
        freed_.wait_for(lock, CANCEL_CHECK);
        // Asked without the lock: the caller's test may take locks of its own.
        lock.unlock();
        const bool stop = cancelled && cancelled();
        lock.lock();
        if (stop) {
            queue_.erase(ticket);
            freed_.notify_all();  // the next in line may fit now
            return false;
        }
    }
    queue_.erase(ticket);
    freed_.notify_all();  // the next in line may fit beside this one
    return true;
}

Budget::Lease Budget::tryTake(size_t amount) {
    amount = std::min(amount, total_);
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t id = nextId_++;
    if (amount == 0) return Lease(this, 0, false, id);
    // An empty lease means refused, unlike the lease of 0 bytes above, which belongs to this
    // budget and can grow.
    if (!queue_.empty() || !fitsLocked(id, amount)) return Lease();
    used_ += amount;
    return Lease(this, amount, false, id);
}

Budget::Lease Budget::take(size_t amount, const std::function<bool()>& cancelled) {
    amount = std::min(amount, total_);
    std::unique_lock<std::mutex> lock(mutex_);
    const uint64_t id = nextId_++;
    if (amount == 0) return Lease(this, 0, false, id);
    bool waited = false;
    if (!waitLocked(lock, id, amount, cancelled, waited)) return Lease();
    used_ += amount;
    return Lease(this, amount, waited, id);
}

// Starts a share at 0 bytes, to be grown as data arrives; its id lets it hold the reserve later.
Budget::Lease Budget::open() {
    std::lock_guard<std::mutex> lock(mutex_);
    return Lease(this, 0, false, nextId_++);
}

size_t Budget::inUse() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return used_;
}

size_t Budget::waiting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
}

void Budget::give(size_t amount, uint64_t id) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        used_ -= amount;
        // The reserve is freed even when the amount is 0, so the next front ticket can claim it.
        if (id != 0 && id == reserveHolder_) reserveHolder_ = 0;
    }
    freed_.notify_all();
    if (amount >= trimAbove_) ::malloc_trim(0);
}

}  // namespace Tessan
