// Pool allocations over malloc with a process-wide tracker (every live block with its size
// and tag) and one armed fault. The sanitizer builds run this same code.
#include "wdm/Pool.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace kwdm {
namespace {

struct Block {
  size_t size;
  ULONG tag;
};

struct Tracker {
  std::mutex lock;  // guards everything below
  std::unordered_map<void*, Block> blocks;
  bool armed = false;
  bool fired = false;
  ULONG faultTag = 0;
  int skip = 0;
};

Tracker& tracker() {
  static Tracker* t = new Tracker;  // never destroyed: pool calls may come during exit
  return *t;
}

PVOID allocate(SIZE_T bytes, ULONG tag, int fill) {
  Tracker& t = tracker();
  {
    std::lock_guard<std::mutex> guard(t.lock);
    if (t.armed && (t.faultTag == 0 || t.faultTag == tag)) {
      if (t.skip == 0) {
        t.armed = false;
        t.fired = true;
        return nullptr;
      }
      --t.skip;
    }
  }
  void* p = std::malloc(bytes == 0 ? 1 : bytes);
  if (p == nullptr) return nullptr;
  std::memset(p, fill, bytes);
  std::lock_guard<std::mutex> guard(t.lock);
  t.blocks[p] = Block{bytes, tag};
  return p;
}

}  // namespace

// Pool memory is not zeroed; make that visible.
PVOID ExAllocatePoolWithTag(POOL_TYPE, SIZE_T bytes, ULONG tag) { return allocate(bytes, tag, 0xA5); }

PVOID ExAllocatePoolZero(POOL_TYPE, SIZE_T bytes, ULONG tag) { return allocate(bytes, tag, 0); }

PVOID ExAllocatePool(POOL_TYPE type, SIZE_T bytes) { return ExAllocatePoolWithTag(type, bytes, PoolTag('N', 'o', 'n', 'e')); }

// A freed block is filled with 0xDD first, so a stale read through a kept pointer finds no
// live values; a second free of it, like any pointer the pool does not track, aborts.
void ExFreePool(PVOID p) {
  if (p == nullptr) {
    std::fprintf(stderr, "kwdm: ExFreePool(null)\n");
    std::abort();
  }
  Tracker& t = tracker();
  {
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = t.blocks.find(p);
    if (it == t.blocks.end()) {
      std::fprintf(stderr, "kwdm: ExFreePool of memory the pool never gave out: %p\n", p);
      std::abort();
    }
    std::memset(p, 0xDD, it->second.size);
    t.blocks.erase(it);
  }
  // The fill must reach memory although the block is freed next.
  asm volatile("" : : "r"(p) : "memory");
  std::free(p);
}

void ExFreePoolWithTag(PVOID p, ULONG) { ExFreePool(p); }

namespace Pool {

size_t outstanding(ULONG tag) {
  Tracker& t = tracker();
  std::lock_guard<std::mutex> guard(t.lock);
  if (tag == 0) return t.blocks.size();
  size_t n = 0;
  for (const auto& b : t.blocks)
    if (b.second.tag == tag) ++n;
  return n;
}

void failAllocation(ULONG tag, int skip) {
  Tracker& t = tracker();
  std::lock_guard<std::mutex> guard(t.lock);
  t.armed = true;
  t.fired = false;
  t.faultTag = tag;
  t.skip = skip;
}

bool clearFault() {
  Tracker& t = tracker();
  std::lock_guard<std::mutex> guard(t.lock);
  t.armed = false;
  bool fired = t.fired;
  t.fired = false;
  return fired;
}

void dump() {
  Tracker& t = tracker();
  std::lock_guard<std::mutex> guard(t.lock);
  for (const auto& b : t.blocks) {
    ULONG tag = b.second.tag;
    std::fprintf(stderr, "kwdm pool: %p %zu bytes tag %c%c%c%c\n", b.first, b.second.size, char(tag & 0xFF),
                 char((tag >> 8) & 0xFF), char((tag >> 16) & 0xFF), char(tag >> 24));
  }
}

}  // namespace Pool
}  // namespace kwdm
