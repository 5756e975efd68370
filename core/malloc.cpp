// Provisional heap: a bump allocator over a static pool, replaced by the real
// heap with its free lists and cache discarders.
#include "core/malloc.h"
#include "core/lib/string.h"

namespace zuvo {

static constinit uint8_t provisional_pool[64 * 1024] __attribute__((aligned(32)));
static constinit size_t provisional_used = 0;

void* heap_malloc(size_t size) {
  if (size == 0) return reinterpret_cast<void*>(~static_cast<uintptr_t>(0));
  size = (size + 31) & ~static_cast<size_t>(31);
  if (size > sizeof(provisional_pool) - provisional_used) return nullptr;
  void* ptr = provisional_pool + provisional_used;
  provisional_used += size;
  return ptr;
}

void* heap_zalloc(size_t size) {
  void* ptr = heap_malloc(size);
  if (ptr && size) memset(ptr, 0, size);
  return ptr;
}

void heap_free(void*) {}

}  // namespace zuvo
