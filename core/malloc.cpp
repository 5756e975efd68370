// The heap and the cache discarders.
#include "core/malloc.h"
#include "core/init.h"
#include "core/lib/string.h"

// In sanitised host builds free heap memory is poisoned, so a use after free
// or an overrun into slack or free space is reported like one on the C heap.
#if defined(ZUVO_HOST) && defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HEAP_POISONING 1
extern "C" void __asan_poison_memory_region(void const volatile* addr, size_t size);
extern "C" void __asan_unpoison_memory_region(void const volatile* addr, size_t size);
#endif
#endif

namespace zuvo {

#if defined(HEAP_POISONING)
static void poison(const void* p, size_t n) {
  if (n) __asan_poison_memory_region(p, n);
}
static void unpoison(const void* p, size_t n) {
  if (n) __asan_unpoison_memory_region(p, n);
}
#else
static inline void poison(const void*, size_t) {}
static inline void unpoison(const void*, size_t) {}
#endif

ZT_DEFINE(cache_discarders);

constinit heap system_heap = {LIST_HEAD_INIT(system_heap.free_blocks), 0, 0, 0, heap_discard_one};

#if !defined(ZUVO_HOST)
static constinit uint8_t heap_pool[HEAP_POOL_SIZE] __attribute__((aligned(4096)));
uint8_t* heap_pool_memory() { return heap_pool; }
#endif

static constexpr uintptr_t UNIT_MASK = HEAP_UNIT - 1;

// Blocks taken at an offset that is not a multiple of 8 leave free blocks at
// unaligned addresses; the processor handles those, so the sanitiser's
// alignment check is off for the routines that touch free-block records.
#if defined(ZUVO_HOST)
#define HEAP_UNALIGNED __attribute__((no_sanitize("alignment")))
#else
#define HEAP_UNALIGNED
#endif

HEAP_UNALIGNED static void free_link_after(list_links* entry, list_links* prev) {
  list_links* next = prev->next;
  entry->prev = prev;
  entry->next = next;
  prev->next = entry;
  next->prev = entry;
}

HEAP_UNALIGNED static void free_unlink(list_links* entry) {
  entry->prev->next = entry->next;
  entry->next->prev = entry->prev;
}

static inline heap_free_block_header* block_at(void* p) {
  return static_cast<heap_free_block_header*>(p);
}
static inline uint8_t* block_start(heap_free_block_header* b) { return reinterpret_cast<uint8_t*>(b); }

void heap_init_empty(heap* h, unsigned int (*discard)()) {
  list_init(&h->free_blocks);
  h->free_bytes = h->used_bytes = h->max_used_bytes = 0;
  h->discard = discard;
}

// Puts [p, p + size) on the free list in address order, merged with the free
// blocks that end at p and start at its end. A block overlapping free memory
// (a double free) is left alone.
HEAP_UNALIGNED static bool link_free(heap* h, uint8_t* p, size_t size) {
  uint8_t* end = p + size;
  heap_free_block_header* prev = nullptr;
  heap_free_block_header* next = nullptr;
  list_for_each_entry(b, &h->free_blocks, heap_free_block_header, list) {
    uint8_t* bs = block_start(b);
    if (bs >= end) {
      next = b;
      break;
    }
    if (bs + b->size > p) return false;  // overlaps free memory
    prev = b;
  }

  heap_free_block_header* cur;
  if (prev && block_start(prev) + prev->size == p) {
    prev->size += size;
    poison(p, size);
    cur = prev;
  } else {
    unpoison(p, sizeof(heap_free_block_header));
    poison(p + sizeof(heap_free_block_header), size - sizeof(heap_free_block_header));
    cur = block_at(p);
    cur->size = size;
    cur->unused = 0;
    free_link_after(&cur->list, prev ? &prev->list : &h->free_blocks);
  }
  if (next && block_start(next) == end) {
    cur->size += next->size;
    free_unlink(&next->list);
    poison(next, sizeof(heap_free_block_header));
  }
  return true;
}

void heap_add_region_to(heap* h, void* start, size_t length) {
  length &= ~static_cast<size_t>(UNIT_MASK);
  if (!start || !length) return;
  if (link_free(h, static_cast<uint8_t*>(start), length)) h->free_bytes += length;
}

HEAP_UNALIGNED void* heap_alloc_block_from(heap* h, size_t size, size_t alignment, size_t offset) {
  if (size > SIZE_MAX - UNIT_MASK) return nullptr;
  size = (size + UNIT_MASK) & ~static_cast<size_t>(UNIT_MASK);
  if (!size) return nullptr;
  uintptr_t mask = (alignment ? alignment - 1 : 0) | UNIT_MASK;

  for (;;) {
    list_for_each_entry(b, &h->free_blocks, heap_free_block_header, list) {
      uint8_t* base = block_start(b);
      uint64_t head = (offset - reinterpret_cast<uintptr_t>(base)) & mask;
      if (b->size < head || b->size - head < size) continue;

      uint64_t tail = b->size - head - size;
      if (tail >= HEAP_UNIT) {
        uint8_t* rest = base + head + size;
        unpoison(rest, sizeof(heap_free_block_header));
        heap_free_block_header* n = block_at(rest);
        n->size = tail;
        n->unused = 0;
        free_link_after(&n->list, &b->list);
      }
      b->size = head;
      if (head < HEAP_UNIT) {
        // A head remainder this small is dropped until its neighbours are
        // freed around it.
        free_unlink(&b->list);
        poison(base, head);
      }
      unpoison(base + head, size);

      h->free_bytes -= size;
      h->used_bytes += size;
      if (h->used_bytes > h->max_used_bytes) h->max_used_bytes = h->used_bytes;
      return base + head;
    }
    if (!h->discard || !h->discard()) return nullptr;
  }
}

void heap_free_block_to(heap* h, void* ptr, size_t size) {
  if (!ptr) return;
  size = (size + UNIT_MASK) & ~static_cast<size_t>(UNIT_MASK);
  if (!size) return;
  if (!link_free(h, static_cast<uint8_t*>(ptr), size)) return;
  h->free_bytes += size;
  h->used_bytes -= size;
}

void* heap_realloc_in(heap* h, void* old, size_t new_size) {
  void* fresh = heap_empty_pointer();
  if (new_size) {
    if (new_size > SIZE_MAX - sizeof(uint64_t)) return nullptr;
    uint64_t total = new_size + sizeof(uint64_t);
    auto* block = static_cast<uint8_t*>(heap_alloc_block_from(h, total, 1, 0));
    if (!block) return nullptr;
    memcpy(block, &total, sizeof(total));
    // Slack up to the unit boundary is not the caller's.
    poison(block + total, ((total + UNIT_MASK) & ~static_cast<uint64_t>(UNIT_MASK)) - total);
    fresh = block + sizeof(uint64_t);
  }
  if (old && old != heap_empty_pointer()) {
    uint8_t* old_block = static_cast<uint8_t*>(old) - sizeof(uint64_t);
    uint64_t old_total;
    memcpy(&old_total, old_block, sizeof(old_total));
    if (new_size) {
      uint64_t keep = old_total - sizeof(uint64_t);
      memcpy(fresh, old, keep < new_size ? keep : new_size);
    }
    unpoison(old_block, (old_total + UNIT_MASK) & ~static_cast<uint64_t>(UNIT_MASK));
    heap_free_block_to(h, old_block, old_total);
  }
  return fresh;
}

void* heap_alloc_block(size_t size, size_t alignment, size_t offset) {
  return heap_alloc_block_from(&system_heap, size, alignment, offset);
}

void heap_free_block(void* ptr, size_t size) {
  if (ptr) unpoison(ptr, size);
  heap_free_block_to(&system_heap, ptr, size);
}

void* heap_realloc(void* old, size_t new_size) { return heap_realloc_in(&system_heap, old, new_size); }

void* heap_malloc(size_t size) { return heap_realloc(nullptr, size); }

void* heap_zalloc(size_t size) {
  void* ptr = heap_malloc(size);
  if (ptr && size) memset(ptr, 0, size);
  return ptr;
}

void heap_free(void* ptr) { heap_realloc(ptr, 0); }

void heap_add_region(void* start, size_t length) { heap_add_region_to(&system_heap, start, length); }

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

// The pool goes onto the free list once, however often this is called.
static constinit bool heap_pool_added = false;

void heap_init() {
  if (heap_pool_added) return;
  heap_pool_added = true;
  heap_add_region(heap_pool_memory(), HEAP_POOL_SIZE);
}

void heap_reset_for_test() {
  unpoison(heap_pool_memory(), HEAP_POOL_SIZE);
  heap_init_empty(&system_heap, heap_discard_one);
  heap_pool_added = false;
  heap_init();
}

INIT_FUNCTION(init_heap, ZT_INIT_HEAP, heap_init);
STARTUP_RECORD(startup_heap, ZT_STARTUP_HEAP, "heap", nullptr, [](int) { heap_discard_all(); });

}  // namespace zuvo
