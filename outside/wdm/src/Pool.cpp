// Pool allocations with a process-wide tracker (outstanding blocks by tag) and one armed fault.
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
  size_t size;
  ULONG tag;
};
constexpr uint64_t kLive = 0x4B77646D506F6F6CULL;

uint64_t checkWord(const Header* h) { return kLive ^ reinterpret_cast<uintptr_t>(h); }

// Outstanding blocks by tag, without a lock: a driver's every request allocates and frees
// several blocks, and the tracker must not cost more than the allocations.
constexpr size_t kTagSlots = 256;
struct TagCount {
  std::atomic<ULONG> tag{0};
  std::atomic<long> count{0};
};

struct Tracker {
  TagCount tags[kTagSlots];
  std::atomic<bool> armed{false};  // read without the lock; the fault fields under it
  std::mutex lock;
  bool fired = false;
  ULONG faultTag = 0;
  int skip = 0;
};

Tracker& tracker() {
  static Tracker* t = new Tracker;  // never destroyed: pool calls may come during exit
  return *t;
}

// The slot of a tag (claimed on first use); tags are few and never given back.
TagCount& countOf(ULONG tag) {
  Tracker& t = tracker();
  size_t i = (tag * 2654435761u) % kTagSlots;
  for (size_t n = 0; n < kTagSlots; ++n, i = (i + 1) % kTagSlots) {
    ULONG seen = t.tags[i].tag.load(std::memory_order_acquire);
    if (seen == tag) return t.tags[i];
    if (seen == 0) {
      ULONG expected = 0;
      if (t.tags[i].tag.compare_exchange_strong(expected, tag, std::memory_order_acq_rel) || expected == tag)
        return t.tags[i];
    }
  }
  std::fprintf(stderr, "kwdm: more than %zu pool tags\n", kTagSlots);
  std::abort();
}

// Tag 0 is counted as its own slot value: 0 marks a free slot.
ULONG slotTag(ULONG tag) { return tag == 0 ? 0xFFFFFFFFu : tag; }

}  // namespace

PVOID ExAllocatePoolWithTag(POOL_TYPE, SIZE_T bytes, ULONG tag) {
  Tracker& t = tracker();
  if (t.armed.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> guard(t.lock);
    if (t.armed.load(std::memory_order_relaxed) && (t.faultTag == 0 || t.faultTag == tag)) {
      if (t.skip == 0) {
        t.armed.store(false, std::memory_order_release);
        t.fired = true;
        return nullptr;
      }
      --t.skip;
    }
  }
  if (bytes > SIZE_MAX - sizeof(Header)) return nullptr;
  auto* h = static_cast<Header*>(std::malloc(sizeof(Header) + bytes));
  if (h == nullptr) return nullptr;
  h->check = checkWord(h);
  h->size = bytes;
  h->tag = tag;
  countOf(slotTag(tag)).count.fetch_add(1, std::memory_order_relaxed);
  void* p = h + 1;
  std::memset(p, 0xA5, bytes);  // pool memory is not zeroed; make that visible
  return p;
}

PVOID ExAllocatePool(POOL_TYPE type, SIZE_T bytes) { return ExAllocatePoolWithTag(type, bytes, PoolTag('N', 'o', 'n', 'e')); }

void ExFreePool(PVOID p) {
  if (p == nullptr) {
    std::fprintf(stderr, "kwdm: ExFreePool(null)\n");
    std::abort();
  }
  Header* h = static_cast<Header*>(p) - 1;
  if (h->check != checkWord(h)) {
    std::fprintf(stderr, "kwdm: ExFreePool of memory the pool never gave out: %p\n", p);
    std::abort();
  }
  countOf(slotTag(h->tag)).count.fetch_sub(1, std::memory_order_relaxed);
  std::memset(h, 0xDD, sizeof(Header) + h->size);
  std::free(h);
}

void ExFreePoolWithTag(PVOID p, ULONG) { ExFreePool(p); }

namespace Pool {

size_t outstanding(ULONG tag) {
  Tracker& t = tracker();
  long n = 0;
  for (const TagCount& c : t.tags) {
    const ULONG slot = c.tag.load(std::memory_order_acquire);
    if (slot != 0 && (tag == 0 || slot == slotTag(tag))) n += c.count.load(std::memory_order_relaxed);
  }
  return n > 0 ? static_cast<size_t>(n) : 0;
}

void failAllocation(ULONG tag, int skip) {
  Tracker& t = tracker();
  std::lock_guard<std::mutex> guard(t.lock);
  t.fired = false;
  t.faultTag = tag;
  t.skip = skip;
  t.armed.store(true, std::memory_order_release);
}

bool clearFault() {
  Tracker& t = tracker();
  std::lock_guard<std::mutex> guard(t.lock);
  t.armed.store(false, std::memory_order_release);
  bool fired = t.fired;
  t.fired = false;
  return fired;
}

void dump() {
  Tracker& t = tracker();
  for (const TagCount& c : t.tags) {
    const ULONG tag = c.tag.load(std::memory_order_acquire);
    const long n = c.count.load(std::memory_order_relaxed);
    if (tag == 0 || n == 0) continue;
    std::fprintf(stderr, "kwdm pool: %ld blocks tag %c%c%c%c\n", n, char(tag & 0xFF), char((tag >> 8) & 0xFF),
                 char((tag >> 16) & 0xFF), char(tag >> 24));
  }
}

}  // namespace Pool
}  // namespace kwdm
