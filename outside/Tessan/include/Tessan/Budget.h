// A shared budget of some resource (bytes of memory, reading slots) that callers take a
// share of for a while and give back. Shares are served in the order they were asked for;
// a share may grow while it is held (a document's text as its bytes arrive).
//
// documents() is the process-wide budget of memory for outside documents being handled
// (application-server frames, web command bodies): a document over SMALL_DOCUMENT takes
// its share (its text, its copies and its tree) once its text is whole, and gives it back
// once it has been handled, so however many clients send at once, the texts and trees in
// memory stay within the budget. frames() holds the texts of frames still arriving, each
// charged with what has arrived. Callable from any thread.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <utility>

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
        size_t amount() const { return amount_; }
        void reset();

        // The share grown to amount (nothing when it is that already) at once; false when
        // that much is not free now, or others wait for theirs.
        bool tryGrowTo(size_t amount);
        // The same, waiting in turn; false when cancelled() becomes true first.
        bool growTo(size_t amount, const std::function<bool()>& cancelled);

    private:
        friend class Budget;
        Lease(Budget* budget, size_t amount, bool waited, uint64_t id)
            : budget_(budget), amount_(amount), waited_(waited), id_(id) {}
        Budget* budget_ = nullptr;
        size_t amount_ = 0;
        bool waited_ = false;
        uint64_t id_ = 0;
    };

    // Documents of at most this many bytes of text take no share: each is small, and they
    // never wait behind a large one.
    static constexpr size_t SMALL_DOCUMENT = 16 * 1024;
    // The documents' budget: a command body of the largest size, its copy and its tree, at
    // once; a second waits for it (a body up to a few seconds, then 503).
    static constexpr size_t DOCUMENT_BYTES = 464u * 1024u * 1024u;

    static Budget& documents();
    // The texts of frames arriving at the application server: eight of the largest at once.
    static constexpr size_t FRAME_BYTES = 128u * 1024u * 1024u;
    static Budget& frames();
    // The share of a document of length bytes of text, held copies times while it is
    // handled, with its parsed tree; 0 for a small document.
    static size_t documentShare(size_t length, size_t copies);

    // When a share of at least trimAbove is given back, the memory malloc holds free is
    // handed back to the system: a large document's tree leaves no resident heap behind in
    // the arena of the thread that built it.
    //
    // reserve: the room kept for one share to grow into, for shares that grow while they
    // wait (a frame whose sender waits with part of it in): others may not take the last
    // reserve bytes, and the first share that finds no room becomes the one that may, so one
    // share of up to reserve can always be completed and none waits for ever on the others.
    explicit Budget(size_t total, size_t trimAbove = SIZE_MAX, size_t reserve = 0);
    Budget(const Budget&) = delete;
    Budget& operator=(const Budget&) = delete;

    // The share at once, or an empty lease when it is not free now (or others wait for
    // theirs). A share over the whole budget is taken as the whole budget; a share of 0 is
    // always given at once.
    Lease tryTake(size_t amount);
    // Waits for the share in turn; an empty lease when cancelled() becomes true first
    // (asked a few times a second while waiting).
    Lease take(size_t amount, const std::function<bool()>& cancelled);
    // An empty share (0 bytes, not empty as a lease) that grows later.
    Lease open();

    size_t inUse() const;
    // The callers waiting in take().
    size_t waiting() const;

private:
    // With mutex_ held: whether more fits for the lease id (0: a new share).
    bool fitsLocked(uint64_t id, size_t more) const;
    // Waits in turn until more fits for id; false when cancelled first.
    bool waitLocked(std::unique_lock<std::mutex>& lock, uint64_t id, size_t more,
                    const std::function<bool()>& cancelled, bool& waited);
    void give(size_t amount, uint64_t id);

    const size_t total_;
    const size_t trimAbove_;
    const size_t reserve_;
    uint64_t nextId_ = 1;       // guarded by mutex_
    uint64_t reserveHolder_ = 0;  // the share that may take the reserve; guarded by mutex_
    mutable std::mutex mutex_;
    std::condition_variable freed_;
    size_t used_ = 0;           // guarded by mutex_
    std::list<size_t> queue_;   // the waiters' shares in arrival order; guarded by mutex_
};

}  // namespace Tessan
