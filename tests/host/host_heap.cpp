// The heap's static pool in host builds: below 4 GiB, like the firmware's.
// The pool is seeded before any test runs, so every test can allocate.
#include "tests/host/host_heap.h"

#include "tests/host/low_arena.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
#define POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#endif
#endif
#ifndef POISON
#define POISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

uint8_t* pool_in_use = nullptr;

uint8_t* low_pool() {
  return static_cast<uint8_t*>(zuvo_test::low_arena_alloc(zuvo::HEAP_POOL_SIZE, 4096));
}

}  // namespace

namespace zuvo {

uint8_t* heap_pool_memory() {
  static uint8_t* pool = low_pool();
  return pool_in_use ? pool_in_use : pool;
}

}  // namespace zuvo

namespace zuvo_test {

fresh_heap::fresh_heap() : saved_(zuvo::system_heap) {
  static uint8_t* spare = low_pool();
  pool_in_use = spare;
  zuvo::heap_reset_for_test();
}

fresh_heap::~fresh_heap() {
  POISON(pool_in_use, zuvo::HEAP_POOL_SIZE);
  pool_in_use = nullptr;
  // The saved free list still links to this same header, so copying it
  // back makes the list whole again.
  zuvo::system_heap = saved_;
}

}  // namespace zuvo_test

namespace {
struct heap_seed {
  heap_seed() { zuvo::heap_init(); }
} seed_heap;
}  // namespace
