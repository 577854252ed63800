// A shared budget of some resource (bytes of memory, reading slots) that callers take a
// share of for a while and give back. Shares are served in the order they were asked for.
//
// documents() is the process-wide budget of memory for outside documents being received
// and handled (application-server frames, web command bodies): a large document takes its
// share before its text is read and gives it back once it has been handled, so however
// many clients send at once, the texts and trees in memory stay within the budget.
// Callable from any thread.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>

namespace Tessan {

class Budget {
public:
    // A share held until the lease ends. An empty lease (false) holds nothing.
    class Lease {
    public:
        Lease() = default;
        ~Lease() { reset(); }
        Lease(Lease&& other) noexcept { *this = std::move(other); }
        Lease& operator=(Lease&& other) noexcept;
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;

        explicit operator bool() const { return budget_ != nullptr; }
        // True when it was not free at once and the caller waited for it.
        bool waited() const { return waited_; }
        void reset();

    private:
        friend class Budget;
        Lease(Budget* budget, size_t amount, bool waited)
            : budget_(budget), amount_(amount), waited_(waited) {}
        Budget* budget_ = nullptr;
        size_t amount_ = 0;
        bool waited_ = false;
    };

    // Documents of at most this many bytes of text take no share: each is small, and they
    // never wait behind a large one.
    static constexpr size_t SMALL_DOCUMENT = 16 * 1024;
    // The documents' budget: two command bodies of the largest size at once.
    static constexpr size_t DOCUMENT_BYTES = 464u * 1024u * 1024u;

    static Budget& documents();
    // The share of a document of length bytes of text, held copies times while it is
    // handled, with its parsed tree; 0 for a small document.
    static size_t documentShare(size_t length, size_t copies);

    // When a share of at least trimAbove is given back, the memory malloc holds free is
    // handed back to the system: a large document's tree leaves no resident heap behind in
    // the arena of the thread that built it.
    explicit Budget(size_t total, size_t trimAbove = SIZE_MAX);
    Budget(const Budget&) = delete;
    Budget& operator=(const Budget&) = delete;

    // The share at once, or an empty lease when it is not free now (or others wait for
    // theirs). A share over the whole budget is taken as the whole budget; a share of 0 is
    // always given at once.
    Lease tryTake(size_t amount);
    // Waits for the share in turn; an empty lease when cancelled() becomes true first
    // (asked a few times a second while waiting).
    Lease take(size_t amount, const std::function<bool()>& cancelled);

    size_t inUse() const;
    // The callers waiting in take().
    size_t waiting() const;

private:
    void give(size_t amount);

    const size_t total_;
    const size_t trimAbove_;
    mutable std::mutex mutex_;
    std::condition_variable freed_;
    size_t used_ = 0;           // guarded by mutex_
    std::list<size_t> queue_;   // the waiters' shares in arrival order; guarded by mutex_
};

}  // namespace Tessan
