// The heap: blocks, headers, alignment, coalescing and the discarders.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "core/init.h"
#include "core/malloc.h"
#include "tests/host/host_heap.h"
#include "tests/host/low_arena.h"

using namespace zuvo;

namespace {

// Free blocks of a heap as {offset from base, size}.
std::vector<std::pair<size_t, size_t>> free_blocks(heap* h, const uint8_t* base) {
  std::vector<std::pair<size_t, size_t>> blocks;
  list_for_each_entry(b, &h->free_blocks, heap_free_block_header, list)
    blocks.push_back({reinterpret_cast<uint8_t*>(b) - base, b->size});
  return blocks;
}

struct small_heap {
  heap h;
  uint8_t* base;
  explicit small_heap(size_t size, unsigned int (*discard)() = nullptr) {
    base = static_cast<uint8_t*>(zuvo_test::low_arena_alloc(size, 4096));
    heap_init_empty(&h, discard);
    heap_add_region_to(&h, base, size);
  }
};

TEST(Heap, EmptyAllocationIsTheAllOnesMarker) {
  uint64_t used = system_heap.used_bytes;
  void* p = heap_malloc(0);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p), ~static_cast<uintptr_t>(0));
  EXPECT_EQ(p, heap_empty_pointer());
  heap_free(p);
  heap_free(nullptr);
  EXPECT_EQ(heap_realloc(p, 0), heap_empty_pointer());
  EXPECT_EQ(system_heap.used_bytes, used);
  EXPECT_EQ(heap_alloc_block(0, 32, 0), nullptr);
}

TEST(Heap, MallocBlocksCarryTheirLengthAndSitBelow4GiB) {
  small_heap s(4096);
  auto* p = static_cast<uint8_t*>(heap_realloc_in(&s.h, nullptr, 40));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 32, 8u);
  uint64_t total;
  std::memcpy(&total, p - 8, 8);
  EXPECT_EQ(total, 48u);
  EXPECT_EQ(s.h.used_bytes, 64u);  // 48 rounded up to the unit
  EXPECT_LT(reinterpret_cast<uintptr_t>(p), 1ull << 32);

  void* sys = heap_malloc(100);
  ASSERT_NE(sys, nullptr);
  EXPECT_LT(reinterpret_cast<uintptr_t>(sys), 1ull << 32);
  heap_free(sys);
}

TEST(Heap, ReallocKeepsLeadingBytesAndZeroFrees) {
  small_heap s(4096);
  auto* p = static_cast<uint8_t*>(heap_realloc_in(&s.h, nullptr, 100));
  for (int i = 0; i < 100; i++) p[i] = static_cast<uint8_t>(i);
  auto* q = static_cast<uint8_t*>(heap_realloc_in(&s.h, p, 10));
  ASSERT_NE(q, nullptr);
  for (int i = 0; i < 10; i++) EXPECT_EQ(q[i], i);
  auto* r = static_cast<uint8_t*>(heap_realloc_in(&s.h, q, 300));  // grows by copying
  ASSERT_NE(r, nullptr);
  for (int i = 0; i < 10; i++) EXPECT_EQ(r[i], i);
  EXPECT_EQ(heap_realloc_in(&s.h, r, 0), heap_empty_pointer());
  EXPECT_EQ(s.h.used_bytes, 0u);
  EXPECT_EQ(free_blocks(&s.h, s.base), (std::vector<std::pair<size_t, size_t>>{{0, 4096}}));
}

TEST(Heap, FailedReallocLeavesTheOldBlock) {
  small_heap s(256);
  auto* p = static_cast<uint8_t*>(heap_realloc_in(&s.h, nullptr, 20));
  std::memset(p, 0x5a, 20);
  EXPECT_EQ(heap_realloc_in(&s.h, p, 1000), nullptr);
  EXPECT_EQ(heap_realloc_in(&s.h, p, SIZE_MAX), nullptr);  // header would overflow
  EXPECT_EQ(heap_alloc_block_from(&s.h, SIZE_MAX - 3, 1, 0), nullptr);
  EXPECT_EQ(p[19], 0x5a);
  EXPECT_EQ(s.h.used_bytes, 32u);
}

TEST(Heap, AlignedBlockAtOffset) {
  small_heap s(4096);
  auto* p = static_cast<uint8_t*>(heap_alloc_block_from(&s.h, 100, 64, 16));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 16u);
  EXPECT_EQ(s.h.used_bytes, 128u);
  auto* q = static_cast<uint8_t*>(heap_alloc_block_from(&s.h, 1, 1024, 0));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(q) % 1024, 0u);
  // The gap before q stays free and is used by a later fitting request.
  auto* r = static_cast<uint8_t*>(heap_alloc_block_from(&s.h, 32, 0, 0));
  EXPECT_LT(r, q);
}

TEST(Heap, SmallHeadRemainderIsDropped) {
  small_heap s(256);
  // Offset 16 from a 32-aligned start leaves a 16-byte head: it cannot hold a
  // free block and is off the list until the heap is rebuilt around it.
  auto* p = static_cast<uint8_t*>(heap_alloc_block_from(&s.h, 32, 32, 16));
  EXPECT_EQ(p, s.base + 16);
  EXPECT_EQ(free_blocks(&s.h, s.base), (std::vector<std::pair<size_t, size_t>>{{48, 208}}));
}

TEST(Heap, FreeingAdjacentBlocksInAnyOrderCoalesces) {
  std::vector<int> order = {0, 1, 2};
  do {
    small_heap s(1024);
    void* b[4];
    for (auto& p : b) p = heap_alloc_block_from(&s.h, 64, 0, 0);
    for (int i : order) heap_free_block_to(&s.h, b[i], 64);
    // The three freed blocks form one; the fourth is still in use.
    EXPECT_EQ(free_blocks(&s.h, s.base),
              (std::vector<std::pair<size_t, size_t>>{{0, 192}, {256, 768}}));
    heap_free_block_to(&s.h, b[3], 64);
    EXPECT_EQ(free_blocks(&s.h, s.base), (std::vector<std::pair<size_t, size_t>>{{0, 1024}}));
    EXPECT_EQ(s.h.free_bytes, 1024u);
    EXPECT_EQ(s.h.used_bytes, 0u);
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST(Heap, RegionsRoundDownAndMergeWithNeighbours) {
  heap h;
  heap_init_empty(&h, nullptr);
  auto* base = static_cast<uint8_t*>(zuvo_test::low_arena_alloc(512, 64));
  heap_add_region_to(&h, base + 256, 100);  // 96 bytes
  heap_add_region_to(&h, base, 256);
  heap_add_region_to(&h, base, 31);         // nothing
  EXPECT_EQ(free_blocks(&h, base), (std::vector<std::pair<size_t, size_t>>{{0, 352}}));
  EXPECT_EQ(h.free_bytes, 352u);
  EXPECT_EQ(h.used_bytes, 0u);
}

TEST(Heap, DoubleFreeOfABlockIsIgnored) {
  small_heap s(256);
  void* a = heap_alloc_block_from(&s.h, 64, 0, 0);
  void* b = heap_alloc_block_from(&s.h, 64, 0, 0);
  heap_free_block_to(&s.h, b, 64);
  uint64_t free_bytes = s.h.free_bytes;
  heap_free_block_to(&s.h, b, 64);
  EXPECT_EQ(s.h.free_bytes, free_bytes);
  EXPECT_EQ(free_blocks(&s.h, s.base), (std::vector<std::pair<size_t, size_t>>{{64, 192}}));
  heap_free_block_to(&s.h, a, 64);
}

// A cache holding one block of the test heap, freed on request.
heap* cache_heap;
void* cached_block;
int discard_calls;
unsigned int discard_cache() {
  discard_calls++;
  if (!cached_block) return 0;
  heap_free_block_to(cache_heap, cached_block, 128);
  cached_block = nullptr;
  return 1;
}

TEST(Heap, ExhaustionDiscardsAndRetries) {
  small_heap s(256, discard_cache);
  cache_heap = &s.h;
  discard_calls = 0;
  cached_block = heap_alloc_block_from(&s.h, 128, 0, 0);
  void* other = heap_alloc_block_from(&s.h, 128, 0, 0);
  ASSERT_NE(other, nullptr);
  uint64_t peak = s.h.max_used_bytes;
  void* p = heap_alloc_block_from(&s.h, 100, 0, 0);
  EXPECT_NE(p, nullptr);
  EXPECT_EQ(discard_calls, 1);
  EXPECT_EQ(heap_alloc_block_from(&s.h, 32, 0, 0), nullptr);  // nothing left to discard
  EXPECT_EQ(discard_calls, 2);
  heap_free_block_to(&s.h, p, 100);
  heap_free_block_to(&s.h, other, 128);
  EXPECT_EQ(s.h.max_used_bytes, peak);  // never decreases
  EXPECT_EQ(s.h.used_bytes, 0u);
}

std::vector<int> discarder_log;
int first_left = 0;
unsigned int discard_first() {
  discarder_log.push_back(1);
  return first_left > 0 ? (first_left--, 2) : 0;
}
unsigned int discard_second() {
  discarder_log.push_back(2);
  return 0;
}
constinit const cache_discarder first_discarder = {discard_first};
constinit const cache_discarder second_discarder = {discard_second};
const cache_discarder* const discarder_rows[] = {&second_discarder, &first_discarder};

TEST(Heap, DiscardersRunInTableOrderUntilEmpty) {
  auto saved = cache_discarders_table;
  cache_discarders_table = {discarder_rows, discarder_rows + 2};
  first_left = 2;
  EXPECT_EQ(heap_discard_one(), 2u);
  EXPECT_EQ(discarder_log, (std::vector<int>{2, 1}));
  discarder_log.clear();
  heap_discard_all();
  EXPECT_EQ(discarder_log, (std::vector<int>{2, 1, 2, 1}));
  // The "heap" start-up record's shut-down does the same.
  discarder_log.clear();
  for_each_table_entry(rec, startup_fns)
    if (std::strcmp(rec->name, "heap") == 0) {
      EXPECT_EQ(rec->startup, nullptr);
      rec->shutdown(SHUTDOWN_BOOT);
    }
  EXPECT_EQ(discarder_log, (std::vector<int>{2, 1}));
  cache_discarders_table = saved;
}

TEST(Heap, SystemHeapIsSeededOnceWithTheStaticPool) {
  zuvo_test::fresh_heap fresh;
  EXPECT_EQ(system_heap.free_bytes, HEAP_POOL_SIZE);
  heap_init();  // a second call adds nothing
  EXPECT_EQ(system_heap.free_bytes, HEAP_POOL_SIZE);
  void* p = heap_zalloc(HEAP_POOL_SIZE - 8);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(static_cast<uint8_t*>(p)[HEAP_POOL_SIZE - 9], 0);
  EXPECT_EQ(heap_malloc(1), nullptr);
  heap_free(p);
  EXPECT_EQ(system_heap.free_bytes, HEAP_POOL_SIZE);
}

}  // namespace
