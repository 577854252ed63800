// The kernel pool: every allocation of drivers and of the layer itself goes
// through here, so tests can see what is outstanding and make allocations fail.
// Thread-safe; the tracker is process-wide.
#pragma once

#include "wdm/Types.h"

namespace kwdm {

enum POOL_TYPE { NonPagedPool = 0, PagedPool = 1 };

// Returns null when the allocation fails (really, or by an injected fault).
// The memory is not zeroed.
PVOID ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T bytes, ULONG tag);
PVOID ExAllocatePool(POOL_TYPE type, SIZE_T bytes);
// The same, zeroed.
PVOID ExAllocatePoolZero(POOL_TYPE type, SIZE_T bytes, ULONG tag);
// Frees pool memory; a pointer the pool never gave out aborts the process.
void ExFreePool(PVOID p);
void ExFreePoolWithTag(PVOID p, ULONG tag);

// Builds a pool tag from four characters the way kernel code writes them.
constexpr ULONG PoolTag(char a, char b, char c, char d) {
  return static_cast<ULONG>(static_cast<uint8_t>(a)) | (static_cast<ULONG>(static_cast<uint8_t>(b)) << 8) |
         (static_cast<ULONG>(static_cast<uint8_t>(c)) << 16) | (static_cast<ULONG>(static_cast<uint8_t>(d)) << 24);
}

// Test access to the pool tracker.
namespace Pool {
// Number of blocks allocated and not yet freed, of one tag or (tag 0) of all.
size_t outstanding(ULONG tag = 0);
// Makes one later allocation fail: the one after `skip` further matching
// allocations succeeded. tag 0 matches every tag. One fault is armed at a time.
void failAllocation(ULONG tag, int skip = 0);
// Disarms an armed fault; returns true when it had fired.
bool clearFault();
// Lists outstanding blocks (tag and size) on stderr; for failing tests.
void dump();
}  // namespace Pool

}  // namespace kwdm
