// One mapping below 4 GiB (below 1 GiB where the address space has room,
// for controllers that reach only the first GiB), handed out from the front.
#include "tests/host/low_arena.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace zuvo_test {

namespace {
constexpr size_t ARENA_SIZE = 64u << 20;
uint8_t* arena_base = nullptr;
size_t arena_used = 0;
}  // namespace

void* low_arena_alloc(size_t size, size_t alignment) {
  if (!arena_base) {
    void* p = MAP_FAILED;
    for (uintptr_t hint = 1u << 28; p == MAP_FAILED && hint + ARENA_SIZE <= (1u << 30);
         hint += ARENA_SIZE) {
      p = mmap(reinterpret_cast<void*>(hint), ARENA_SIZE, PROT_READ | PROT_WRITE,
               MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
      if (p != MAP_FAILED && reinterpret_cast<uintptr_t>(p) != hint) {  // taken as a hint only
        munmap(p, ARENA_SIZE);
        p = MAP_FAILED;
      }
    }
    if (p == MAP_FAILED)
      p = mmap(nullptr, ARENA_SIZE, PROT_READ | PROT_WRITE,
               MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (p == MAP_FAILED || reinterpret_cast<uintptr_t>(p) + ARENA_SIZE > (1ull << 32)) {
      std::fprintf(stderr, "low arena: no memory below 4 GiB\n");
      std::abort();
    }
    arena_base = static_cast<uint8_t*>(p);
  }
  size_t start = (arena_used + alignment - 1) & ~(alignment - 1);
  if (start > ARENA_SIZE || size > ARENA_SIZE - start) {
    std::fprintf(stderr, "low arena: exhausted\n");
    std::abort();
  }
  arena_used = start + size;
  return arena_base + start;
}

}  // namespace zuvo_test
