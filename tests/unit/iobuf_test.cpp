// I/O buffers: layout, freeing, concatenation, padding and DMA mapping.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/errors.h"
#include "core/iobuf.h"
#include "core/malloc.h"
#include "tests/host/host_heap.h"

using namespace zuvo;

namespace {

// Checks where buffers and their descriptors are placed, how the data pointers move, and how
// buffers are joined, padded and mapped for DMA. Each test runs on its own fresh heap, and
// TearDown requires it to be empty again, so a leak on a success or failure path fails the test
// without a check of its own. A buffer's data lies between data and tail, inside the area from
// head to end. The descriptor either follows that area in the same block or is allocated
// separately, and freeing has to cope with both.
class IoBuffer : public ::testing::Test {
 protected:
  zuvo_test::fresh_heap heap_;
  // Every test gives back all it took.
  void TearDown() override { EXPECT_EQ(system_heap.used_bytes, 0u); }
};

uintptr_t addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// The data address must leave the remainder offset when divided by expect_align. inline_descriptor
// tells whether the descriptor shares the block with the data.
struct layout_case {
  size_t length, alignment, offset;
  size_t expect_align;
  bool inline_descriptor;
};

TEST_F(IoBuffer, LayoutFollowsAlignmentRoom) {
  // Alignments are rounded up to a power of two of at least 128, so 1500 becomes 2048 and 0 or 1
  // becomes 128. The descriptor goes inline when the length plus 79 fits the alignment: 49 + 79 =
  // 128 does, 50 + 79 = 129 does not.
  const layout_case cases[] = {
      {1500, 1500, 0, 2048, true},   // the default form of io_buffer_alloc(1500)
      {1969, 2048, 0, 2048, true},   // exactly 79 bytes spare
      {1970, 2048, 0, 2048, false},  // one too many
      {0, 0, 0, 128, true},
      {10, 4096, 2, 4096, true},
      {49, 1, 0, 128, true},
      {50, 1, 0, 128, false},
      {3000, 64, 6, 128, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    io_buffer* iob = io_buffer_alloc_aligned(c.length, c.alignment, c.offset);
    ASSERT_NE(iob, nullptr);
    EXPECT_EQ(addr(iob->data) % c.expect_align, c.offset);
    EXPECT_TRUE(iob->head == iob->data && iob->data == iob->tail);
    EXPECT_GE(io_buffer_tailroom(iob), c.length);
    // An inline descriptor starts exactly where the data area ends, so comparing the two addresses
    // reveals the layout.
    EXPECT_EQ(iob->end == reinterpret_cast<uint8_t*>(iob), c.inline_descriptor);
    EXPECT_EQ(addr(iob) % 8, 0u);
    EXPECT_EQ(iob->map.dma, nullptr);
    io_buffer_free(iob);
  }
  // With a 64-bit size_t the requested alignment is 2^63 + 1. The next power of two would be 2^64,
  // which does not fit, so the allocation has to fail.
  EXPECT_EQ(io_buffer_alloc_aligned(10, (SIZE_MAX >> 1) + 2, 0), nullptr);
}

TEST_F(IoBuffer, DefaultAllocations) {
  io_buffer* small = io_buffer_alloc(0);
  EXPECT_EQ(io_buffer_tailroom(small), 128u);
  EXPECT_EQ(addr(small->head) % 128, 0u);
  EXPECT_NE(small->end, reinterpret_cast<uint8_t*>(small));  // 128 > 128 - 79
  io_buffer* frame = io_buffer_alloc(1500);
  EXPECT_EQ(addr(frame->head) % 2048, 0u);
  EXPECT_EQ(frame->end, reinterpret_cast<uint8_t*>(frame));
  // The descriptor needs an 8-byte boundary, and 1500 rounded up to a multiple of 8 is 1504.
  EXPECT_EQ(io_buffer_tailroom(frame), 1504u);  // padded to the descriptor's boundary
  io_buffer_free(small);
  io_buffer_free(frame);
  io_buffer_free(nullptr);
}

TEST_F(IoBuffer, InlineBufferIsOneHeapBlock) {
  uint64_t before = system_heap.used_bytes;
  io_buffer* iob = io_buffer_alloc(1500);
  // The area of 1504 bytes and a descriptor of 72 make 1576, which the heap rounds up to 1600.
  EXPECT_EQ(system_heap.used_bytes - before, 1504u + 96u);  // 1576 rounded up to 32
  io_buffer_free(iob);
  EXPECT_EQ(system_heap.used_bytes, before);
  // The first free block leads straight back to the list head, so the freed block was merged with
  // its neighbours.
  EXPECT_EQ(system_heap.free_blocks.next->next, &system_heap.free_blocks);  // one free block again
}

TEST_F(IoBuffer, PointerOperations) {
  io_buffer* iob = io_buffer_alloc(256);
  io_buffer_reserve(iob, 64);
  EXPECT_EQ(io_buffer_headroom(iob), 64u);
  EXPECT_EQ(io_buffer_length(iob), 0u);
  uint8_t* where = static_cast<uint8_t*>(io_buffer_put(iob, 10));
  EXPECT_EQ(where, iob->head + 64);
  // Pushing moves data back from offset 64 to 50, and the length grows from 10 to 24.
  EXPECT_EQ(io_buffer_push(iob, 14), iob->head + 50);
  EXPECT_EQ(io_buffer_length(iob), 24u);
  // The headroom is now exactly 50, so 50 succeeds and 51 is refused rather than met by a larger
  // buffer.
  EXPECT_EQ(io_buffer_ensure_headroom(iob, 50), 0);
  EXPECT_EQ(io_buffer_ensure_headroom(iob, 51), error(ZENOBUFS, MC_CORE, 4));
  EXPECT_EQ(io_buffer_pull(iob, 20), iob->head + 70);
  // After the pull, data is at offset 70 and tail at 74; taking back 4 bytes leaves the buffer
  // empty at 70.
  io_buffer_unput(iob, 4);
  EXPECT_EQ(io_buffer_length(iob), 0u);
  EXPECT_EQ(io_buffer_tailroom(iob), static_cast<size_t>(iob->end - iob->head) - 70);
  io_buffer_free(iob);
}

// Builds a buffer holding the text without its terminator. The 8 reserved bytes keep data away
// from head, so joining must copy from data.
io_buffer* buffer_with(const char* text) {
  io_buffer* iob = io_buffer_alloc(64);
  io_buffer_reserve(iob, 8);
  size_t len = std::strlen(text);
  std::memcpy(io_buffer_put(iob, len), text, len);
  return iob;
}

TEST_F(IoBuffer, Concatenation) {
  list_links list = LIST_HEAD_INIT(list);
  io_buffer* empty = io_buffer_concatenate(&list);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(io_buffer_length(empty), 0u);
  io_buffer_free(empty);

  io_buffer* one = buffer_with("solo");
  list_insert_before(&one->list, &list);
  // A single buffer is handed back as it is, taken off the list and not copied.
  EXPECT_EQ(io_buffer_concatenate(&list), one);
  EXPECT_TRUE(list_empty(&list));
  io_buffer_free(one);

  for (const char* piece : {"abc", "", "defgh", "i"}) list_insert_before(&buffer_with(piece)->list, &list);
  // The pieces are freed by the call itself: only the result is freed below, and TearDown still
  // finds the heap empty.
  io_buffer* whole = io_buffer_concatenate(&list);
  ASSERT_NE(whole, nullptr);
  EXPECT_TRUE(list_empty(&list));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(whole->data), io_buffer_length(whole)), "abcdefghi");
  io_buffer_free(whole);
}

TEST_F(IoBuffer, ConcatenationFailureLeavesTheList) {
  list_links list = LIST_HEAD_INIT(list);
  list_insert_before(&buffer_with("ab")->list, &list);
  list_insert_before(&buffer_with("cd")->list, &list);
  // Takes the remaining heap in 32-byte blocks so that the joined buffer cannot be allocated.
  std::vector<void*> hog;
  while (void* p = heap_alloc_block(32, 0, 0)) hog.push_back(p);
  EXPECT_EQ(io_buffer_concatenate(&list), nullptr);
  int pieces = 0;
  list_for_each_entry(iob, &list, io_buffer, list) pieces++;
  EXPECT_EQ(pieces, 2);
  for (void* p : hog) heap_free_block(p, 32);
  // The safe form fetches the next entry in advance, because the loop frees the current one.
  list_for_each_entry_safe(iob, tmp, &list, io_buffer, list) io_buffer_free(iob);
}

TEST_F(IoBuffer, PadMovesDataToHeadAndZeroFills) {
  io_buffer* iob = io_buffer_alloc(128);
  io_buffer_reserve(iob, 16);
  std::memset(iob->end - 60, 0xee, 60);  // stale bytes must not leak into the pad
  std::memset(io_buffer_put(iob, 42), 0x11, 42);
  io_buffer_pad(iob, 60);
  EXPECT_EQ(iob->data, iob->head);
  ASSERT_EQ(io_buffer_length(iob), 60u);
  for (int i = 0; i < 42; i++) EXPECT_EQ(iob->data[i], 0x11);
  // Before the move the data lay at offsets 16 to 57, so offsets 42 to 57 still held 0x11 and must
  // be overwritten with zeros.
  for (int i = 42; i < 60; i++) EXPECT_EQ(iob->data[i], 0);
  io_buffer_pad(iob, 20);  // already long enough
  EXPECT_EQ(io_buffer_length(iob), 60u);
  io_buffer_pad(iob, 100000);  // never past the end of the area
  EXPECT_EQ(iob->tail, iob->end);
  io_buffer_free(iob);
}

// A DMA device that records its requests.
struct fake_dma {
  // Must stay the first member, because the callbacks cast the dma_device pointer back to
  // fake_dma.
  dma_device dev;
  int fail;
  void* addr;
  size_t len;
  int flags;
  int unmaps;
};
int fake_map(dma_device* d, dma_mapping* map, void* a, size_t len, int flags) {
  auto* f = reinterpret_cast<fake_dma*>(d);
  f->addr = a;
  f->len = len;
  f->flags = flags;
  // The request is recorded before a failure is reported, and the mapping is left untouched in
  // that case.
  if (f->fail) return f->fail;
  *map = {0x1000, d, 7};
  return 0;
}
void fake_unmap(dma_device* d, dma_mapping* map) {
  reinterpret_cast<fake_dma*>(d)->unmaps++;
  *map = {};
}
const dma_operations fake_dma_ops = {fake_map, fake_unmap};

TEST_F(IoBuffer, MappedReceiveBuffers) {
  fake_dma dma = {{&fake_dma_ops}};
  io_buffer* iob = io_buffer_alloc_mapped(1536, &dma.dev);
  ASSERT_NE(iob, nullptr);
  EXPECT_EQ(dma.addr, iob->data);
  // The mapping covers the whole free area, since the device may fill it completely.
  EXPECT_EQ(dma.len, io_buffer_tailroom(iob));
  EXPECT_EQ(dma.flags, DMA_RX);
  EXPECT_EQ(dma_address(&iob->map, iob->data), addr(iob->data) + 0x1000);
  io_buffer_free_mapped(iob);
  EXPECT_EQ(dma.unmaps, 1);

  dma.fail = -5;
  // When mapping fails the new buffer must be released again, which TearDown confirms.
  EXPECT_EQ(io_buffer_alloc_mapped(1536, &dma.dev), nullptr);

  // A device without operations cannot map and its mapping stays as it was.
  dma_device none = {nullptr};
  // Starts with non-zero values so that a write by the failing calls below would show.
  dma_mapping untouched = {1, &none, 2};
  EXPECT_EQ(dma_map(&none, &untouched, nullptr, 10, DMA_TX), error(ZENODEV, MC_CORE, 0x26));
  EXPECT_EQ(untouched.offset, 1);
  EXPECT_EQ(dma_alloc(&none, &untouched, 10, 16), nullptr);
  dma_set_mask(&none, ~0ull);
  EXPECT_EQ(io_buffer_alloc_mapped(100, &none), nullptr);
}

}  // namespace
