// The heap: a first-fit allocator over an address-ordered free list in
// 32-byte units, seeded with a static pool. When nothing fits, the cache
// discarders are asked to free something and the allocation is retried.
#pragma once

#include "core/list.h"
#include "core/tables.h"

namespace zuvo {

// Size of the static pool the heap is seeded with.
constexpr size_t HEAP_POOL_SIZE = 0x80000;
// Allocation unit; every block's size is a multiple of it.
constexpr size_t HEAP_UNIT = 32;

// A free block, kept inside the free memory itself.
struct heap_free_block_header {
  uint64_t size;    // bytes, a multiple of HEAP_UNIT
  uint64_t unused;
  list_links list;  // in the address-ordered free list
};
static_assert(sizeof(heap_free_block_header) <= HEAP_UNIT || sizeof(void*) != 8);

struct heap {
  list_links free_blocks;  // sorted by address
  uint64_t free_bytes;
  uint64_t used_bytes;
  uint64_t max_used_bytes;  // highest value used_bytes has reached
  // Asked to free cached objects when nothing fits; returns how many it freed.
  unsigned int (*discard)();
};

// The system's heap.
extern heap system_heap;

// A cache that can give memory back under pressure.
struct cache_discarder {
  unsigned int (*discard)();  // number of objects freed, 0 when none
};

ZT_DECLARE(const cache_discarder, cache_discarders);

#define CACHE_DISCARDER(var, key, fn)                              \
  constinit const ::zuvo::cache_discarder var = {fn};              \
  ZT_ENTRY(cache_discarders, key, var)

// What an allocation of 0 bytes returns: not null, never dereferenced, and
// ignored by heap_free and heap_realloc.
inline void* heap_empty_pointer() { return reinterpret_cast<void*>(~static_cast<uintptr_t>(0)); }

// Operations on a given heap (tests build heaps over small arrays).
void heap_init_empty(heap* h, unsigned int (*discard)());
void heap_add_region_to(heap* h, void* start, size_t length);
void* heap_alloc_block_from(heap* h, size_t size, size_t alignment, size_t offset);
void heap_free_block_to(heap* h, void* ptr, size_t size);
void* heap_realloc_in(heap* h, void* old, size_t new_size);

// The system heap.
// A block of `size` bytes (rounded up to 32) at an address p with
// p mod max(alignment, 32) == offset mod that; no header, so the owner gives
// the size back to heap_free_block. Size 0 gives null.
void* heap_alloc_block(size_t size, size_t alignment, size_t offset);
void heap_free_block(void* ptr, size_t size);
// Blocks with a size header, 8 bytes past a 32-byte unit boundary.
void* heap_realloc(void* old, size_t new_size);
void* heap_malloc(size_t size);
void* heap_zalloc(size_t size);
void heap_free(void* ptr);
void heap_add_region(void* start, size_t length);

// Init function: seeds the heap with the static pool (once).
void heap_init();
// Calls the discarders in table order; the first non-zero count, else 0.
unsigned int heap_discard_one();
// Shut-down routine of the "heap" record: empties every cache.
void heap_discard_all();

// Memory of the static pool: in zuvo.efi an array in the zero-filled data;
// host builds supply HEAP_POOL_SIZE bytes below 4 GiB (tests/host).
uint8_t* heap_pool_memory();

// Test support: an empty system heap seeded afresh with the static pool.
void heap_reset_for_test();

}  // namespace zuvo
