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
  size_t size;       // a cached free block: its successor in its thread's list
  uint64_t tagWord;  // the tag as counted (see keyOf)
  uint64_t spare;
};
static_assert(sizeof(Header) == 32, "a block's bytes start half a cache line in");
constexpr uint64_t kLive = 0x4B77646D506F6F6CULL;
constexpr uint64_t kFreed = 0xDDDDDDDDDDDDDDDDULL;

uint64_t checkWord(const Header* h) { return kLive ^ reinterpret_cast<uintptr_t>(h); }

// Tag 0 is counted under its own key: 0 marks a free entry.
inline ULONG keyOf(ULONG tag) { return tag == 0 ? 0xFFFFFFFFu : tag; }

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
constexpr size_t kClasses = 8;      // cached sizes: up to 512 bytes with the header
constexpr size_t kMaxCached = kClasses * kClassBytes - sizeof(Header);
constexpr size_t kPerClass = 16;   // blocks kept per size class and thread
constexpr size_t kOwnTags = 8;     // tags a thread counts in its own entries
constexpr size_t kOtherTags = 8;   // process-wide slots a thread remembers
constexpr size_t kTagSlots = 256;  // tags counted process-wide

// The class of a block of at most kMaxCached bytes: its number of cache lines less one.
inline size_t classOf(size_t bytes) { return (sizeof(Header) + bytes - 1) / kClassBytes; }

// A thread's pool state. What an allocation and a free touch lies in three cache lines: the
// thread's own tag entries with the list lengths, the entries' counts, the list heads. A tag
// takes a free entry at its first free on the thread and keeps it: the tags a thread keeps
// allocating and freeing get the entries, not those of objects it made once and keeps. Only
// the owning thread writes its counts (a load and a store, no locked instruction);
// Pool::outstanding reads them under the tracker's lock while the thread is registered, and
// the thread's clean-up moves them to its share. Trivially constructible and destructible,
// so a pool call after the clean-up still finds it (closed).
struct ThreadShare;
struct alignas(64) ThreadPool {
  // Only the owner writes tags and counts, with atomic stores; it reads them plainly, others
  // with atomic loads under the tracker's lock.
  ULONG tags[kOwnTags];             // 0: free entry
  unsigned char lengths[kClasses];  // blocks in each list
  bool closed;      // the clean-up ran: count process-wide, cache nothing
  bool registered;  // counted by Pool::outstanding, clean-up armed
  alignas(64) long counts[kOwnTags];
  alignas(64) Header* heads[kClasses];  // free blocks by class, linked through their size word
  // Cold: tags past the own entries (their process-wide slots, counted in the share) and the
  // registry's links.
  alignas(64) ULONG otherTags[kOtherTags];
  unsigned char otherSlots[kOtherTags];
  ThreadShare* share;
  ThreadPool* next;
  ThreadPool* prev;
};
static_assert(kTagSlots <= 256, "a slot fits in a byte");
thread_local ThreadPool t_pool;

struct TagCount {
  std::atomic<ULONG> tag{0};
  std::atomic<long> count{0};
};

// A thread's counts by process-wide slot, of the tags past its own entries and, once the
// thread has ended, of its own entries too. Only its thread writes it (a load and a store);
// it stays in the registry when its thread ends, still counted, and is handed to a later
// thread.
struct ThreadShare {
  std::atomic<long> counts[kTagSlots];
  ThreadShare* next = nullptr;
  bool inUse = false;  // under Tracker::lock
};

struct Tracker {
  TagCount tags[kTagSlots];       // counts of threads past their clean-up
  ThreadShare* shares = nullptr;  // under lock; never freed
  ThreadPool* threads = nullptr;  // registered threads' pools; under lock
  std::mutex lock;
  bool fired = false;
  ULONG faultTag = 0;
  int skip = 0;
};

// Never destroyed: pool calls may come during exit. Only slow paths need the tracker; they
// read the made tracker from a plain pointer, not through a guarded static. Every
// allocation reads the armed flag (the fault fields are under the tracker's lock).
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

// The process-wide slot of a tag: tags claim the first free slot, so every claimed slot
// lies before the first free one and a tag is never claimed twice.
size_t claimSlot(Tracker& t, ULONG key) {
  for (size_t i = 0; i < kTagSlots; ++i) {
    ULONG seen = t.tags[i].tag.load(std::memory_order_acquire);
    if (seen == 0) {
      ULONG expected = 0;
      if (t.tags[i].tag.compare_exchange_strong(expected, key, std::memory_order_acq_rel)) return i;
      seen = expected;
    }
    if (seen == key) return i;
  }
  std::fprintf(stderr, "kwdm: more than %zu pool tags\n", kTagSlots);
  std::abort();
}

// Unregisters the thread when it ends: its own entries' counts go to its share (under the
// lock, so Pool::outstanding sees them in one place or the other), the share back to the
// registry and its cached blocks back to malloc.
struct ThreadPoolCleanup {
  ~ThreadPoolCleanup() {
    ThreadPool& own = t_pool;
    own.closed = true;
    for (size_t c = 0; c < kClasses; ++c) {
      while (own.heads[c] != nullptr) {
        Header* h = own.heads[c];
        own.heads[c] = reinterpret_cast<Header*>(h->size);
        std::free(h);
      }
      own.lengths[c] = 0;
    }
    Tracker& t = tracker();
    std::lock_guard<std::mutex> guard(t.lock);
    if (own.share != nullptr) {
      for (size_t i = 0; i < kOwnTags; ++i) {
        const ULONG key = own.tags[i];
        if (key == 0) continue;
        std::atomic<long>& n = own.share->counts[claimSlot(t, key)];
        n.store(n.load(std::memory_order_relaxed) + own.counts[i], std::memory_order_relaxed);
        __atomic_store_n(&own.counts[i], 0, __ATOMIC_RELAXED);
        __atomic_store_n(&own.tags[i], 0, __ATOMIC_RELAXED);
      }
      own.share->inUse = false;
      own.share = nullptr;
    }
    if (own.prev != nullptr) own.prev->next = own.next;
    else t.threads = own.next;
    if (own.next != nullptr) own.next->prev = own.prev;
    own.registered = false;
  }
};

[[gnu::noinline]] void registerThread() {
  static thread_local ThreadPoolCleanup cleanup;  // its constructor arms it
  (void)cleanup;
  ThreadPool& own = t_pool;
  Tracker& t = tracker();
  std::lock_guard<std::mutex> guard(t.lock);
  own.prev = nullptr;
  own.next = t.threads;
  if (t.threads != nullptr) t.threads->prev = &own;
  t.threads = &own;
  own.registered = true;
}

// The thread's share, taken at its first count: a free one of an ended thread, or a new one.
[[gnu::noinline]] ThreadShare* takeShare(ThreadPool& own) {
  Tracker& t = tracker();
  std::lock_guard<std::mutex> guard(t.lock);
  ThreadShare* share = t.shares;
  while (share != nullptr && share->inUse) share = share->next;
  if (share == nullptr) {
    share = new ThreadShare;
    for (auto& n : share->counts) n.store(0, std::memory_order_relaxed);
    share->next = t.shares;
    t.shares = share;
  }
  share->inUse = true;
  own.share = share;
  return share;
}

// The thread's pool, registered at its first pool call; null once the thread has ended.
inline ThreadPool* ownPool() {
  ThreadPool& own = t_pool;
  if (own.closed) return nullptr;
  if (!own.registered) registerThread();
  return &own;
}

// The thread's own count of a tag; null when the tag has no own entry (yet).
inline long* ownCount(ThreadPool* own, ULONG key) {
  for (size_t i = 0; i < kOwnTags; ++i)
    if (own->tags[i] == key) return &own->counts[i];
  return nullptr;
}

inline void addOwn(ThreadPool& own, size_t i, long delta) {
  __atomic_store_n(&own.counts[i], own.counts[i] + delta, __ATOMIC_RELAXED);
}

// Adds delta to the count of a tag: in the thread's own entry for the tag (claimed at the
// tag's first free while one is free), otherwise in its share by the tag's process-wide slot
// (process-wide, after the thread's clean-up).
void count(ThreadPool* own, ULONG key, long delta) {
  if (own != nullptr) {
    if (own->share == nullptr) takeShare(*own);
    for (size_t i = 0; i < kOwnTags; ++i) {
      ULONG seen = own->tags[i];
      if (seen == 0 && delta < 0) {
        __atomic_store_n(&own->tags[i], key, __ATOMIC_RELEASE);
        seen = key;
      }
      if (seen == key) {
        addOwn(*own, i, delta);
        return;
      }
    }
  }
  Tracker& t = tracker();
  size_t slot;
  const size_t i = (key * 2654435761u) >> 29;
  static_assert(kOtherTags == 8, "three bits");
  if (own != nullptr && own->otherTags[i] == key) {
    slot = own->otherSlots[i];
  } else {
    slot = claimSlot(t, key);
    if (own != nullptr) {
      own->otherTags[i] = key;
      own->otherSlots[i] = static_cast<unsigned char>(slot);
    }
  }
  if (own != nullptr) {
    std::atomic<long>& n = own->share->counts[slot];
    n.store(n.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
  } else {
    t.tags[slot].count.fetch_add(delta, std::memory_order_relaxed);
  }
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

// Every case: an armed fault, a new thread, an empty list, a tag without an own entry, a
// block too large to cache, the sanitizers' builds.
[[gnu::noinline]] PVOID allocateSlow(SIZE_T bytes, ULONG tag, int fill) {
  if (g_pool.armed.load(std::memory_order_acquire) && faultFires(tracker(), tag)) return nullptr;
  if (bytes > SIZE_MAX - sizeof(Header)) return nullptr;
  ThreadPool* own = ownPool();
  Header* h = nullptr;
  if (kCacheBlocks && bytes <= kMaxCached) {
    const size_t c = classOf(bytes);
    if (own != nullptr && own->heads[c] != nullptr) {
      h = own->heads[c];
      own->heads[c] = reinterpret_cast<Header*>(h->size);
      --own->lengths[c];
    } else {
      // Whole cache lines: a block of n lines touches n lines.
      h = static_cast<Header*>(std::aligned_alloc(kClassBytes, (c + 1) * kClassBytes));
    }
  } else {
    h = static_cast<Header*>(std::malloc(sizeof(Header) + bytes));
  }
  if (h == nullptr) return nullptr;
  const ULONG key = keyOf(tag);
  h->check = checkWord(h);
  h->size = bytes;
  h->tagWord = key;
  count(own, key, 1);
  return std::memset(h + 1, fill, bytes);
}

// The common case in a few loads and stores: no armed fault, a cached block of the size's
// class and an own entry for the tag.
inline PVOID allocate(SIZE_T bytes, ULONG tag, int fill) {
  if (kCacheBlocks && bytes <= kMaxCached) {
    ThreadPool* own = &t_pool;
    const ULONG key = keyOf(tag);
    long* n = ownCount(own, key);
    const size_t c = classOf(bytes);
    Header* h = own->heads[c];
    if (n != nullptr && h != nullptr && !g_pool.armed.load(std::memory_order_relaxed)) {
      own->heads[c] = reinterpret_cast<Header*>(h->size);
      --own->lengths[c];
      __atomic_store_n(n, *n + 1, __ATOMIC_RELAXED);
      h->check = checkWord(h);
      h->size = bytes;
      h->tagWord = key;
      return std::memset(h + 1, fill, bytes);
    }
  }
  return allocateSlow(bytes, tag, fill);
}

[[noreturn, gnu::noinline, gnu::cold]] void badFree(PVOID p) {
  if (p == nullptr)
    std::fprintf(stderr, "kwdm: ExFreePool(null)\n");
  else
    std::fprintf(stderr, "kwdm: ExFreePool of memory the pool never gave out: %p\n", p);
  std::abort();
}

// The header of a freed block: all fill but the cache's link.
inline void fillHeader(Header* h, Header* next) {
  h->check = kFreed;
  h->size = reinterpret_cast<size_t>(next);
  h->tagWord = kFreed;
  h->spare = kFreed;
}

[[gnu::noinline]] void freeSlow(Header* h) {
  const size_t bytes = h->size;
  ThreadPool* own = ownPool();
  count(own, static_cast<ULONG>(h->tagWord), -1);
  if (kCacheBlocks && own != nullptr && bytes <= kMaxCached) {
    const size_t c = classOf(bytes);
    if (own->lengths[c] < kPerClass) {
      fillHeader(h, own->heads[c]);
      std::memset(h + 1, 0xDD, bytes);
      own->heads[c] = h;
      ++own->lengths[c];
      return;
    }
  }
  std::memset(h, 0xDD, sizeof(Header) + bytes);
  // The fill must reach memory although the block is freed next: a later free of the same
  // pointer has to find the check word gone whatever the allocator leaves there.
  asm volatile("" : : "r"(h) : "memory");
  std::free(h);
}

}  // namespace

// Pool memory is not zeroed; make that visible.
[[gnu::hot]] PVOID ExAllocatePoolWithTag(POOL_TYPE, SIZE_T bytes, ULONG tag) { return allocate(bytes, tag, 0xA5); }

[[gnu::hot]] PVOID ExAllocatePoolZero(POOL_TYPE, SIZE_T bytes, ULONG tag) { return allocate(bytes, tag, 0); }

PVOID ExAllocatePool(POOL_TYPE type, SIZE_T bytes) { return ExAllocatePoolWithTag(type, bytes, PoolTag('N', 'o', 'n', 'e')); }

// A freed block is filled with 0xDD (its header too, but for the cache's link), so a stale
// read through a kept pointer finds no live values, and its check word no longer matches,
// so a second free aborts.
[[gnu::hot]] void ExFreePool(PVOID p) {
  if (p == nullptr) badFree(p);
  Header* h = static_cast<Header*>(p) - 1;
  if (h->check != checkWord(h)) badFree(p);
  const size_t bytes = h->size;
  if (kCacheBlocks && bytes <= kMaxCached) {
    ThreadPool* own = &t_pool;
    long* n = ownCount(own, static_cast<ULONG>(h->tagWord));
    const size_t c = classOf(bytes);
    if (n != nullptr && own->lengths[c] < kPerClass) {
      __atomic_store_n(n, *n - 1, __ATOMIC_RELAXED);
      fillHeader(h, own->heads[c]);
      own->heads[c] = h;
      ++own->lengths[c];
      std::memset(p, 0xDD, bytes);
      return;
    }
  }
  freeSlow(h);
}

void ExFreePoolWithTag(PVOID p, ULONG) { ExFreePool(p); }

namespace Pool {
namespace {

// The count of one tag key over the process-wide slots, the shares and every registered
// thread's own entries; under t.lock. Key 0: every tag.
long countOf(const Tracker& t, ULONG key) {
  long n = 0;
  for (size_t i = 0; i < kTagSlots; ++i) {
    const ULONG seen = t.tags[i].tag.load(std::memory_order_acquire);
    if (seen == 0 || (key != 0 && seen != key)) continue;
    n += t.tags[i].count.load(std::memory_order_relaxed);
    for (const ThreadShare* share = t.shares; share != nullptr; share = share->next)
      n += share->counts[i].load(std::memory_order_relaxed);
  }
  for (const ThreadPool* p = t.threads; p != nullptr; p = p->next)
    for (size_t i = 0; i < kOwnTags; ++i) {
      const ULONG seen = __atomic_load_n(&p->tags[i], __ATOMIC_ACQUIRE);
      if (seen != 0 && (key == 0 || seen == key)) n += __atomic_load_n(&p->counts[i], __ATOMIC_RELAXED);
    }
  return n;
}

// Whether the key shows before the given thread's entry (a process-wide slot or an earlier
// entry); under t.lock.
bool listedBefore(const Tracker& t, ULONG key, const ThreadPool* upTo, size_t entry) {
  for (const TagCount& slot : t.tags)
    if (slot.tag.load(std::memory_order_acquire) == key) return true;
  for (const ThreadPool* p = t.threads; p != nullptr; p = p->next)
    for (size_t i = 0; i < kOwnTags; ++i) {
      if (p == upTo && i == entry) return false;
      if (__atomic_load_n(&p->tags[i], __ATOMIC_ACQUIRE) == key) return true;
    }
  return false;
}

}  // namespace

size_t outstanding(ULONG tag) {
  Tracker& t = tracker();
  std::lock_guard<std::mutex> guard(t.lock);
  const long n = countOf(t, tag == 0 ? 0 : keyOf(tag));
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
  auto report = [&t](ULONG key) {
    const long n = countOf(t, key);
    if (n != 0)
      std::fprintf(stderr, "kwdm pool: %ld blocks tag %c%c%c%c\n", n, char(key & 0xFF), char((key >> 8) & 0xFF),
                   char((key >> 16) & 0xFF), char(key >> 24));
  };
  for (const TagCount& slot : t.tags) {
    const ULONG key = slot.tag.load(std::memory_order_acquire);
    if (key != 0) report(key);
  }
  for (const ThreadPool* p = t.threads; p != nullptr; p = p->next)
    for (size_t i = 0; i < kOwnTags; ++i) {
      const ULONG key = __atomic_load_n(&p->tags[i], __ATOMIC_ACQUIRE);
      if (key != 0 && !listedBefore(t, key, p, i)) report(key);
    }
}

}  // namespace Pool
}  // namespace kwdm
