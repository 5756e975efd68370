// The heap interface served from the C library, for the fuzz build: every
// block is its own allocation, so the sanitiser knows its exact bounds and
// reports overruns into neighbours and leaks. The pool's size stays the
// limit (with the cache discarders asked first, as the pool heap does), so
// allocation failures still happen.
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

// The live blocks by address: an open-addressing table (linear probing,
// deletion by shifting back), so recording a block costs no allocation of
// its own; it doubles when half full and halves again when an eighth full,
// so that one run that held many blocks does not leave every later run
// probing a table far larger than the caches.
class block_table {
 public:
  block_record* find(void* ptr) {
    if (!slots_) return nullptr;
    for (size_t i = slot_of(ptr);; i = (i + 1) & mask_) {
      if (!slots_[i].key) return nullptr;
      if (slots_[i].key == ptr) return &slots_[i].rec;
    }
  }
  void insert(void* ptr, const block_record& rec) {
    if (2 * (count_ + 1) > mask_ + 1) resize(mask_ ? 2 * mask_ + 1 : MIN_MASK);
    size_t i = slot_of(ptr);
    while (slots_[i].key) i = (i + 1) & mask_;
    slots_[i] = {ptr, rec};
    count_++;
  }
  void erase(void* ptr) {
    size_t i = slot_of(ptr);
    while (slots_[i].key != ptr) i = (i + 1) & mask_;
    // Move later entries of the run back over the hole when their home
    // slot does not lie between the hole and them.
    for (size_t j = (i + 1) & mask_; slots_[j].key; j = (j + 1) & mask_) {
      size_t home = slot_of(slots_[j].key);
      if (((j - home) & mask_) >= ((j - i) & mask_)) {
        slots_[i] = slots_[j];
        i = j;
      }
    }
    slots_[i].key = nullptr;
    count_--;
    if (mask_ > MIN_MASK && 8 * count_ < mask_ + 1) resize(mask_ / 2);
  }
  size_t size() const { return count_; }

 private:
  struct entry {
    void* key;
    block_record rec;
  };
  // Fibonacci hashing: the product's top bits depend on every bit of the
  // address (its middle bits leave neighbouring blocks in long runs).
  size_t slot_of(void* ptr) const {
    auto v = reinterpret_cast<uintptr_t>(ptr) >> 4;
    return (v * 0x9e3779b97f4a7c15ull >> shift_) & mask_;
  }
  static constexpr size_t MIN_MASK = 4095;
  void resize(size_t mask) {
    entry* old = slots_;
    size_t old_size = old ? mask_ + 1 : 0;
    mask_ = mask;
    shift_ = 64 - __builtin_popcountll(mask_);
    slots_ = static_cast<entry*>(calloc(mask_ + 1, sizeof(entry)));
    if (!slots_) abort();
    count_ = 0;
    for (size_t i = 0; i < old_size; i++)
      if (old[i].key) insert(old[i].key, old[i].rec);
    free(old);
  }
  entry* slots_ = nullptr;
  size_t mask_ = 0;
  unsigned int shift_ = 63;
  size_t count_ = 0;
};

block_table& blocks() {
  static auto* table = new block_table();
  return *table;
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
  block_record* found = blocks().find(ptr);
  if (!found) heap_fault("free of a block not allocated:", ptr);
  if (found->headered != headered) heap_fault("block freed through the other interface:", ptr);
  block_record rec = *found;
  blocks().erase(ptr);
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
  blocks().insert(ptr, {base, units(size), size, false});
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
      block_record* found = blocks().find(old);
      if (!found || !found->headered) heap_fault("realloc of a bad block:", old);
      old_len = found->len;
    }
    if (!heap_room(counted)) return nullptr;
    fresh = malloc(new_size);
    if (!fresh) return nullptr;
    blocks().insert(fresh, {fresh, counted, new_size, true});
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
