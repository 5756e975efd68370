// The heap interface served from the C library, for the fuzz build: every
// block is its own allocation, so the sanitiser knows its exact bounds and
// reports overruns into neighbours and leaks. The pool's size stays the
// limit (with the cache discarders asked first, as the pool heap does), so
// allocation failures still happen.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "core/init.h"
#include "core/malloc.h"
#include "tests/fuzz/fuzz_support.h"

namespace zuvo {

namespace {

constexpr size_t UNIT_MASK = HEAP_UNIT - 1;

struct block_record {
  void* base;     // what the C library gave
  size_t size;    // bytes counted against the limit
  size_t len;     // bytes asked for
  bool headered;  // from heap_malloc / heap_realloc (else heap_alloc_block)
};

std::unordered_map<void*, block_record>& blocks() {
  static auto* map = new std::unordered_map<void*, block_record>();
  return *map;
}

size_t units(size_t size) { return (size + UNIT_MASK) & ~UNIT_MASK; }

[[noreturn]] void heap_fault(const char* what, void* ptr) {
  fprintf(stderr, "fuzz heap: %s %p\n", what, ptr);
  abort();
}

// Room for `size` more bytes within the pool's size, asking the caches.
bool heap_room(size_t size) {
  while (system_heap.used_bytes + size > HEAP_POOL_SIZE) {
    if (!system_heap.discard || !system_heap.discard()) return false;
  }
  return true;
}

void account(size_t size) {
  system_heap.used_bytes += size;
  system_heap.free_bytes = HEAP_POOL_SIZE - system_heap.used_bytes;
  if (system_heap.used_bytes > system_heap.max_used_bytes)
    system_heap.max_used_bytes = system_heap.used_bytes;
}

void unaccount(size_t size) {
  system_heap.used_bytes -= size;
  system_heap.free_bytes = HEAP_POOL_SIZE - system_heap.used_bytes;
}

block_record take(void* ptr, bool headered) {
  auto it = blocks().find(ptr);
  if (it == blocks().end()) heap_fault("free of a block not allocated:", ptr);
  if (it->second.headered != headered) heap_fault("block freed through the other interface:", ptr);
  block_record rec = it->second;
  blocks().erase(it);
  unaccount(rec.size);
  return rec;
}

}  // namespace

ZT_DEFINE(cache_discarders);

constinit heap system_heap = {LIST_HEAD_INIT(system_heap.free_blocks), HEAP_POOL_SIZE, 0, 0,
                              heap_discard_one};

void* heap_alloc_block(size_t size, size_t alignment, size_t offset) {
  if (!size || size > HEAP_POOL_SIZE) return nullptr;
  size_t align = HEAP_UNIT;
  while (align < alignment) align <<= 1;
  size_t head = offset & (align - 1);
  if (!heap_room(units(size))) return nullptr;
  void* base = nullptr;
  if (posix_memalign(&base, align, head + size) != 0) return nullptr;
  void* ptr = static_cast<uint8_t*>(base) + head;
  blocks()[ptr] = {base, units(size), size, false};
  account(units(size));
  return ptr;
}

void heap_free_block(void* ptr, size_t size) {
  if (!ptr || !size) return;
  block_record rec = take(ptr, false);
  if (rec.size != units(size)) heap_fault("block freed with another size:", ptr);
  free(rec.base);
}

void* heap_realloc(void* old, size_t new_size) {
  bool had = old && old != heap_empty_pointer();
  void* fresh = heap_empty_pointer();
  if (new_size) {
    if (new_size > HEAP_POOL_SIZE) return nullptr;
    size_t counted = units(new_size + sizeof(uint64_t));
    size_t old_len = 0;
    if (had) {
      auto it = blocks().find(old);
      if (it == blocks().end() || !it->second.headered) heap_fault("realloc of a bad block:", old);
      old_len = it->second.len;
    }
    if (!heap_room(counted)) return nullptr;
    fresh = malloc(new_size);
    if (!fresh) return nullptr;
    blocks()[fresh] = {fresh, counted, new_size, true};
    account(counted);
    if (had) {
      memcpy(fresh, old, old_len < new_size ? old_len : new_size);
    }
  }
  if (had) free(take(old, true).base);
  return fresh;
}

void* heap_malloc(size_t size) { return heap_realloc(nullptr, size); }

void* heap_zalloc(size_t size) {
  void* ptr = heap_malloc(size);
  if (ptr && size) memset(ptr, 0, size);
  return ptr;
}

void heap_free(void* ptr) { heap_realloc(ptr, 0); }

unsigned int heap_discard_one() {
  for_each_table_entry(d, cache_discarders) {
    unsigned int freed = d->discard();
    if (freed) return freed;
  }
  return 0;
}

void heap_discard_all() {
  while (heap_discard_one()) {
  }
}

void heap_init() {}

void heap_reset_for_test() {}

INIT_FUNCTION(init_heap, ZT_INIT_HEAP, heap_init);
STARTUP_RECORD(startup_heap, ZT_STARTUP_HEAP, "heap", nullptr, [](int) { heap_discard_all(); });

}  // namespace zuvo

namespace zuvo_fuzz {

size_t heap_blocks() { return zuvo::blocks().size(); }

}  // namespace zuvo_fuzz
