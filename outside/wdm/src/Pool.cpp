// Pool allocations with a process-wide tracker (outstanding blocks by tag, each thread
// counting its own), one armed fault and a per-thread cache of small freed blocks.
#include "wdm/Pool.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace kwdm {
namespace {

// Every block starts with this header; the caller gets the bytes after it. The check word
// ties the header to its own address, so a pointer the pool never gave out (or gave out
// and took back) is caught at its free.
struct alignas(16) Header {
  uint64_t check;
  size_t size;   // a cached free block: its successor in its thread's list
  size_t slot;   // the block's tag's slot, found at the allocation
};
constexpr uint64_t kLive = 0x4B77646D506F6F6CULL;

uint64_t checkWord(const Header* h) { return kLive ^ reinterpret_cast<uintptr_t>(h); }

// Outstanding blocks by tag, without a lock: a driver's every request allocates and frees
// several blocks, and the tracker must not cost more than the allocations. Tags take the
// slots in the order they are first used, so the few tags of a request path count in one
// or two cache lines of a thread's share.
constexpr size_t kTagSlots = 256;
struct TagCount {
  std::atomic<ULONG> tag{0};
  std::atomic<long> count{0};
};

// A thread's own share of the counts, by tag slot: only that thread writes it (a load and a
// store, no locked instruction), Pool::outstanding sums every share. The share stays in
// the registry when its thread ends, still counted, and is handed to a later thread.
struct ThreadCounts {
  std::atomic<long> counts[kTagSlots];
  ThreadCounts* next = nullptr;
  bool inUse = false;  // under Tracker::lock
};

struct Tracker {
  TagCount tags[kTagSlots];
  ThreadCounts* shares = nullptr;  // under lock; never freed
  std::mutex lock;
  bool fired = false;
  ULONG faultTag = 0;
  int skip = 0;
};

// Never destroyed: pool calls may come during exit. Only the slow paths (a thread's first
// count, a tag new to the thread, an armed fault) need it; they read the made tracker from a
// plain pointer, not through a guarded static. Every allocation reads the armed flag (the
// fault fields are under the tracker's lock).
struct alignas(64) Globals {
  Tracker* tracker;
  std::atomic<bool> armed;
};
Globals g_pool;

[[gnu::noinline]] Tracker& makeTracker() {
  static Tracker* t = new Tracker;
  __atomic_store_n(&g_pool.tracker, t, __ATOMIC_RELEASE);
  return *t;
}

inline Tracker& tracker() {
  Tracker* t = __atomic_load_n(&g_pool.tracker, __ATOMIC_ACQUIRE);
  return t != nullptr ? *t : makeTracker();
}

// The slot of a tag: tags claim the first free slot, so every claimed slot lies before the
// first free one and a tag is never claimed twice. Tags are few and never given back.
[[gnu::noinline]] size_t claimSlot(Tracker& t, ULONG tag) {
  for (size_t i = 0; i < kTagSlots; ++i) {
    ULONG seen = t.tags[i].tag.load(std::memory_order_acquire);
    if (seen == 0) {
      ULONG expected = 0;
      if (t.tags[i].tag.compare_exchange_strong(expected, tag, std::memory_order_acq_rel)) return i;
      seen = expected;
    }
    if (seen == tag) return i;
  }
  std::fprintf(stderr, "kwdm: more than %zu pool tags\n", kTagSlots);
  std::abort();
}

// Tag 0 is counted as its own slot value: 0 marks a free slot.
ULONG slotTag(ULONG tag) { return tag == 0 ? 0xFFFFFFFFu : tag; }

// Every request of a driver takes and gives back the same few small blocks (IRPs, MDLs,
// URBs, buffers of a few bytes): a freed small block waits in its thread's cache, filled and
// checked as any freed block, and the next allocation of its size class takes it without
// malloc and free. Off under the sanitizers, which must see every block's free.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kCacheBlocks = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kCacheBlocks = false;
#else
constexpr bool kCacheBlocks = true;
#endif
#else
constexpr bool kCacheBlocks = true;
#endif

constexpr size_t kClassBytes = 64;  // blocks are rounded up to a multiple of this
constexpr size_t kClasses = 16;     // cached sizes: up to 1 KiB
constexpr size_t kPerClass = 16;    // blocks kept per size class and thread
constexpr size_t kSlotCache = 8;    // tags a thread remembers the slots of

// A thread's pool state: in its first cache line the slots of the tags it used last and its
// share of the counts, then its free blocks by size class (each list linked through the
// blocks' headers). Trivially destructible, so a pool call after the thread's clean-up
// still finds it (closed).
struct FreeList {
  Header* head;
  size_t count;
};
struct alignas(64) ThreadPool {
  ULONG slotTags[kSlotCache];
  unsigned char slots[kSlotCache];  // slots are below 256
  ThreadCounts* share;
  bool closed;      // the thread's clean-up ran: count in the shared slots, cache nothing
  bool registered;  // the clean-up below is armed
  alignas(64) FreeList lists[kClasses];
};
static_assert(kTagSlots <= 256, "a slot fits in a byte");
thread_local ThreadPool t_pool;

// Gives the thread's cached blocks and its share back when the thread ends.
struct ThreadPoolCleanup {
  ~ThreadPoolCleanup() {
    ThreadPool& own = t_pool;
    own.closed = true;
    for (FreeList& list : own.lists) {
      while (list.head != nullptr) {
        Header* h = list.head;
        list.head = reinterpret_cast<Header*>(h->size);
        std::free(h);
      }
      list.count = 0;
    }
    Tracker& t = tracker();
    std::lock_guard<std::mutex> guard(t.lock);
    if (own.share != nullptr) own.share->inUse = false;
    own.share = nullptr;
  }
};

[[gnu::noinline]] void registerCleanup() {
  static thread_local ThreadPoolCleanup cleanup;  // its constructor arms it
  (void)cleanup;
  t_pool.registered = true;
}

// The slot of a tag, remembered by the thread.
inline size_t slotOf(ULONG tag) {
  const size_t i = (tag * 2654435761u) >> 29;
  if (t_pool.slotTags[i] == tag) return t_pool.slots[i];
  const size_t slot = claimSlot(tracker(), tag);
  t_pool.slotTags[i] = tag;
  t_pool.slots[i] = static_cast<unsigned char>(slot);
  return slot;
}

[[gnu::noinline]] ThreadCounts* takeShare(Tracker& t) {
  if (!t_pool.registered) registerCleanup();
  std::lock_guard<std::mutex> guard(t.lock);
  ThreadCounts* share = t.shares;
  while (share != nullptr && share->inUse) share = share->next;
  if (share == nullptr) {
    share = new ThreadCounts;
    for (auto& c : share->counts) c.store(0, std::memory_order_relaxed);
    share->next = t.shares;
    t.shares = share;
  }
  share->inUse = true;
  t_pool.share = share;
  return share;
}

// Adds delta to the count of a tag slot, in the thread's share when it has one.
inline void count(size_t slot, long delta) {
  ThreadCounts* share = t_pool.share;
  if (share == nullptr) {
    Tracker& t = tracker();
    if (t_pool.closed) {
      t.tags[slot].count.fetch_add(delta, std::memory_order_relaxed);
      return;
    }
    share = takeShare(t);
  }
  std::atomic<long>& c = share->counts[slot];
  c.store(c.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
}

// The count of one slot over the shared slot and every thread's share; under t.lock.
long countOf(const Tracker& t, size_t slot) {
  long n = t.tags[slot].count.load(std::memory_order_relaxed);
  for (const ThreadCounts* share = t.shares; share != nullptr; share = share->next)
    n += share->counts[slot].load(std::memory_order_relaxed);
  return n;
}

// The size class of a block of this many bytes (with its header); kClasses when too large.
inline size_t classOf(size_t bytes) {
  return bytes > kClasses * kClassBytes - sizeof(Header) ? kClasses : (sizeof(Header) + bytes - 1) / kClassBytes;
}

inline Header* takeBlock(size_t bytes) {
  const size_t c = classOf(bytes);
  if (!kCacheBlocks || c == kClasses) return static_cast<Header*>(std::malloc(sizeof(Header) + bytes));
  FreeList& list = t_pool.lists[c];
  Header* h = list.head;
  if (h != nullptr) {
    list.head = reinterpret_cast<Header*>(h->size);
    --list.count;
    return h;
  }
  // Whole cache lines: a block of n lines touches n lines.
  return static_cast<Header*>(std::aligned_alloc(kClassBytes, (c + 1) * kClassBytes));
}

// h is filled as freed already; its size word becomes the link.
inline void giveBlock(Header* h, size_t bytes) {
  const size_t c = classOf(bytes);
  if (kCacheBlocks && c != kClasses && !t_pool.closed) {
    FreeList& list = t_pool.lists[c];
    if (list.count < kPerClass) {
      if (!t_pool.registered) registerCleanup();
      h->size = reinterpret_cast<size_t>(list.head);
      list.head = h;
      ++list.count;
      return;
    }
  }
  std::free(h);
}

[[gnu::noinline]] bool faultFires(Tracker& t, ULONG tag) {
  std::lock_guard<std::mutex> guard(t.lock);
  if (g_pool.armed.load(std::memory_order_relaxed) && (t.faultTag == 0 || t.faultTag == tag)) {
    if (t.skip == 0) {
      g_pool.armed.store(false, std::memory_order_release);
      t.fired = true;
      return true;
    }
    --t.skip;
  }
  return false;
}

inline PVOID allocate(SIZE_T bytes, ULONG tag, int fill) {
  if (g_pool.armed.load(std::memory_order_acquire) && faultFires(tracker(), tag)) return nullptr;
  if (bytes > SIZE_MAX - sizeof(Header)) return nullptr;
  Header* h = takeBlock(bytes);
  if (h == nullptr) return nullptr;
  h->check = checkWord(h);
  h->size = bytes;
  h->slot = slotOf(slotTag(tag));
  count(h->slot, 1);
  void* p = h + 1;
  std::memset(p, fill, bytes);
  return p;
}

}  // namespace

// Pool memory is not zeroed; make that visible.
[[gnu::hot]] PVOID ExAllocatePoolWithTag(POOL_TYPE, SIZE_T bytes, ULONG tag) { return allocate(bytes, tag, 0xA5); }

[[gnu::hot]] PVOID ExAllocatePoolZero(POOL_TYPE, SIZE_T bytes, ULONG tag) { return allocate(bytes, tag, 0); }

PVOID ExAllocatePool(POOL_TYPE type, SIZE_T bytes) { return ExAllocatePoolWithTag(type, bytes, PoolTag('N', 'o', 'n', 'e')); }

[[gnu::hot]] void ExFreePool(PVOID p) {
  if (p == nullptr) {
    std::fprintf(stderr, "kwdm: ExFreePool(null)\n");
    std::abort();
  }
  Header* h = static_cast<Header*>(p) - 1;
  if (h->check != checkWord(h)) {
    std::fprintf(stderr, "kwdm: ExFreePool of memory the pool never gave out: %p\n", p);
    std::abort();
  }
  count(h->slot, -1);
  const size_t bytes = h->size;
  std::memset(h, 0xDD, sizeof(Header) + bytes);
  giveBlock(h, bytes);
}

void ExFreePoolWithTag(PVOID p, ULONG) { ExFreePool(p); }

namespace Pool {

size_t outstanding(ULONG tag) {
  Tracker& t = tracker();
  std::lock_guard<std::mutex> guard(t.lock);
  long n = 0;
  for (size_t i = 0; i < kTagSlots; ++i) {
    const ULONG slot = t.tags[i].tag.load(std::memory_order_acquire);
    if (slot != 0 && (tag == 0 || slot == slotTag(tag))) n += countOf(t, i);
  }
  return n > 0 ? static_cast<size_t>(n) : 0;
}

void failAllocation(ULONG tag, int skip) {
  Tracker& t = tracker();
  std::lock_guard<std::mutex> guard(t.lock);
  t.fired = false;
  t.faultTag = tag;
  t.skip = skip;
  g_pool.armed.store(true, std::memory_order_release);
}

bool clearFault() {
  Tracker& t = tracker();
  std::lock_guard<std::mutex> guard(t.lock);
  g_pool.armed.store(false, std::memory_order_release);
  bool fired = t.fired;
  t.fired = false;
  return fired;
}

void dump() {
  Tracker& t = tracker();
  std::lock_guard<std::mutex> guard(t.lock);
  for (size_t i = 0; i < kTagSlots; ++i) {
    const ULONG tag = t.tags[i].tag.load(std::memory_order_acquire);
    const long n = countOf(t, i);
    if (tag == 0 || n == 0) continue;
    std::fprintf(stderr, "kwdm pool: %ld blocks tag %c%c%c%c\n", n, char(tag & 0xFF), char((tag >> 8) & 0xFF),
                 char((tag >> 16) & 0xFF), char(tag >> 24));
  }
}

}  // namespace Pool
}  // namespace kwdm
