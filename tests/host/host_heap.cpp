// The heap's static pool in host builds: below 4 GiB, like the firmware's.
// The pool is seeded before any test runs, so every test can allocate.
#include "core/malloc.h"
#include "tests/host/low_arena.h"

namespace zuvo {

uint8_t* heap_pool_memory() {
  static uint8_t* pool = static_cast<uint8_t*>(zuvo_test::low_arena_alloc(HEAP_POOL_SIZE, 4096));
  return pool;
}

}  // namespace zuvo

namespace {
struct heap_seed {
  heap_seed() { zuvo::heap_init(); }
} seed_heap;
}  // namespace
